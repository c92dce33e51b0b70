#pragma once
// What the gate connection's units share: the connection state that does not
// depend on the stream type, and the entry points of the two stream units.
// Only gate_connection_ws.h (included by the TLS and the plain unit alone)
// brings in the websocket library, so that its templates are compiled once per
// stream type and nowhere else.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "drovane/core/gate_connection.h"

namespace boost::asio::ssl {
class context;
}

namespace drovane::core {

namespace gate_detail {

// Gate messages are small JSON texts (SDP being the largest); a frame far
// beyond that is an attack or a fault, not a message.
inline constexpr std::size_t kReadMessageMax = 4 * 1024 * 1024;
// What the reader queues ahead of a busy caller before it pauses reading: a
// count for the many small frames and bytes for the few large ones, so a gate
// cannot park hundreds of megabytes here. Pings and pongs that arrive while
// it is full are not queued; beyond the bound it holds at most the message
// whose read was under way, a close frame and the end of the stream.
inline constexpr std::size_t kMaxQueuedFrames = 256;
inline constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// A read buffer that grew for a large frame is given back after it.
inline constexpr std::size_t kKeptBufferCapacity = 64 * 1024;
// Pings answered by the websocket layer that the caller may still answer too:
// as many as can be queued, so every queued ping is answered once.
inline constexpr std::size_t kMaxOwedPongs = kMaxQueuedFrames;
// RFC 6455: control frame payloads hold at most 125 bytes (a close reason 123).
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxCloseReason = 123;

struct ParsedUrl {
  bool tls = false;
  std::string host;       // without the brackets of an IPv6 literal
  std::string authority;  // host (and port) as written, for the Host header
  std::string target;     // path and query, "/" when none
  std::uint16_t port = 0;
};

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace gate_detail

// The state of one connection that does not depend on the stream type; the
// stream itself and every operation on it live in the derived class of its
// unit.
struct GateConnection::Impl : std::enable_shared_from_this<GateConnection::Impl> {
  using error_code = boost::system::error_code;

  explicit Impl(boost::asio::any_io_executor ex) : wake(std::move(ex)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  virtual ~Impl() = default;

  // Declared before the stream (in the derived class) so it outlives it.
  std::shared_ptr<boost::asio::ssl::context> tls_ctx;
  boost::asio::steady_timer wake;  // cancelled to wake a waiting next_gate_frame
  std::deque<GateRead> queue;
  std::size_t queued_bytes = 0;        // payload bytes of the frames in `queue`
  std::deque<std::string> owed_pongs;  // pings the websocket layer answered already
  std::chrono::milliseconds write_limit = kGateWriteLimit;
  bool reading = false;
  bool finished = false;  // the end or a failure is queued and stays there
  bool dropped = false;

  void notify() { wake.cancel(); }

  void push(GateRead r) {
    if (const auto* f = std::get_if<GateFrame>(&r)) queued_bytes += f->payload.size();
    queue.push_back(std::move(r));
    notify();
  }

  GateRead pop_front() {
    GateRead r = std::move(queue.front());
    queue.pop_front();
    if (const auto* f = std::get_if<GateFrame>(&r)) queued_bytes -= f->payload.size();
    return r;
  }

  bool queue_full() const {
    return queue.size() >= gate_detail::kMaxQueuedFrames || queued_bytes >= gate_detail::kMaxQueuedBytes;
  }

  // Starts the one outstanding read unless it runs, the stream ended or the
  // queue is full.
  virtual void start_read() = 0;
  // Closes the TCP connection at once and wakes a waiting reader.
  virtual void close_socket() = 0;
  // One whole message, as a text or a binary frame.
  virtual boost::asio::awaitable<error_code> write_message(std::string_view data, bool text) = 0;
  virtual boost::asio::awaitable<error_code> write_ping(std::string_view payload) = 0;
  virtual boost::asio::awaitable<error_code> write_pong(std::string_view payload) = 0;
  // The websocket closing handshake; the gate having closed first is no error.
  virtual boost::asio::awaitable<error_code> write_close(std::uint16_t code, std::string_view reason) = 0;
};

namespace gate_detail {

using OpenedStream = std::expected<std::shared_ptr<GateConnection::Impl>, std::string>;

// TCP connect to one address until `connect_until` (3 s after it began),
// then the TLS and websocket handshakes (10 s together); the error text names
// the address.
boost::asio::awaitable<OpenedStream> open_tls_stream(boost::asio::ip::tcp::endpoint ep, const ParsedUrl& u,
                                                     std::shared_ptr<boost::asio::ssl::context> ctx,
                                                     std::chrono::steady_clock::time_point connect_until);
// The same without TLS.
boost::asio::awaitable<OpenedStream> open_plain_stream(boost::asio::ip::tcp::endpoint ep, const ParsedUrl& u,
                                                       std::chrono::steady_clock::time_point connect_until);

}  // namespace gate_detail

}  // namespace drovane::core
