// The gate connection over plain TCP ("ws"): the websocket templates
// instantiated for the TCP stream, in a unit of their own.
#include "gate_connection_ws.h"

namespace drovane::core::gate_detail {

using PlainWs = websocket::stream<beast::tcp_stream>;

template <>
net::awaitable<error_code> secure_handshake<PlainWs>(PlainWs&, const ParsedUrl&) {
  co_return error_code{};
}

net::awaitable<OpenedStream> open_plain_stream(tcp::endpoint ep, const ParsedUrl& u,
                                               std::chrono::steady_clock::time_point connect_until) {
  return open_stream<PlainWs>(ep, u, nullptr, connect_until);
}

}  // namespace drovane::core::gate_detail
