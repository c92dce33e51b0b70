// Which of the configured STUN servers the ICE agent gets: it takes only one,
// and one that does not answer costs every gathering its retransmissions
// while a working one further down the list goes unused.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "drovane/base/time.h"
#include "drovane/base/webrtc_traces.h"
#include "drovane/transport/stun.h"
#include "drovane/transport/udp_util.h"
#include "drovane/webrtc/ice_config.h"

namespace drovane::webrtc {

namespace asio = boost::asio;

asio::awaitable<std::optional<StunServer>> first_answering_stun_server(std::vector<StunServer> servers,
                                                                       std::chrono::milliseconds wait) {
  if (servers.empty()) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  for (auto& server : servers) {
    // The name lookup counts in the server's time, and runs off this strand:
    // the peer's handlers go on meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const auto address = co_await transport::resolve_until(server.host_port, deadline);
    if (!address) {
      const std::string why = transport::lookup_error_text(address.error());
      base::append_webrtc_state_log(
          fmt::format("STUN 서버 응답 없음: {} ({})", server.url,
                      address.error() == asio::error::timed_out ? why : fmt::format("이름 풀이: {}", why)));
      continue;
    }
    // A fresh socket per server: a late answer of the one before cannot be
    // taken for this one's.
    asio::ip::udp::socket sock(executor);
    boost::system::error_code ec;
    sock.open(asio::ip::udp::v4(), ec);
    if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) {
      base::append_webrtc_state_log(fmt::format("STUN 확인 소켓 실패: {}", ec.message()));
      co_return std::nullopt;
    }
    auto mapped = co_await transport::stun_binding_to(sock, *address, server.host_port, base::time_left(deadline));
    if (mapped) {
      base::append_webrtc_state_log(
          fmt::format("STUN 서버: {} (응답 {}:{})", server.url, mapped->address().to_string(), mapped->port()));
      co_return std::move(server);
    }
    base::append_webrtc_state_log(fmt::format("STUN 서버 응답 없음: {} ({})", server.url, mapped.error()));
  }
  base::append_webrtc_state_log("STUN 서버 없음: 호스트 후보만");
  co_return std::nullopt;
}

}  // namespace drovane::webrtc
