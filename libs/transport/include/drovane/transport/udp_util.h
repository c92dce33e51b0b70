#pragma once
// Small UDP helpers shared by the native road: address text forms, name
// resolution, buffer tuning, the receive-error rule, a time-limited receive for
// the asynchronous socket, and the blocking socket the session keeps.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>  // before awaitable.hpp (Boost 1.74)
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace drovane::transport {

using udp = boost::asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

// "1.2.3.4:5678" or "[::1]:5678".
std::string format_addr(const udp::endpoint& ep);

// Parses a socket-address literal ("1.2.3.4:5678", "[::1]:5678"); no name lookup.
std::optional<udp::endpoint> parse_socket_addr(std::string_view text);

// Error category for the few failures of our own that are reported like I/O
// errors (for instance "no addr").
enum class UdpErrc { no_addr = 1, bad_host_port = 2 };
const boost::system::error_category& udp_error_category();
boost::system::error_code make_error_code(UdpErrc e);

// Every address the system's resolver gives for `host`, in its order (an IP
// literal as it is). Blocks for as long as the resolver takes. Errors as
// Asio's resolver gives them (host_not_found, host_not_found_try_again, ...).
std::expected<std::vector<boost::asio::ip::address>, boost::system::error_code> resolve_host(std::string_view host);

// How long the system's resolver may take over one name, as its
// configuration stands now (read afresh at each call): its time-out ×
// attempts × servers, with what else it multiplies in, at most
// kNameLookupCeiling. The reckoning is beside the definition.
inline constexpr std::chrono::seconds kNameLookupCeiling{60};
std::chrono::milliseconds name_lookup_limit();

// resolve_host without blocking the caller, for as long as the resolver may
// take (name_lookup_limit from now): what a step that needs a name waits
// before its own clock starts. The name is looked up on a thread of its own
// while the caller's executor goes on serving; a wait that runs out ends with
// the error timed_out (the lookup is left to end by itself, its result
// unused). At most kMaxNameLookups run at once; beyond that the error is
// resource_unavailable_try_again. The caller's executor must be a strand (or
// have one thread): the lookup's end is posted to it.
inline constexpr int kMaxNameLookups = 16;
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, boost::system::error_code>>
resolve_host_in_time(std::string host);

// The text of a failed lookup: the resolver's own, or "이름 풀이 시간 초과"
// when the wait for it ran out.
std::string lookup_error_text(const boost::system::error_code& ec);

// Resolves "host:port" and gives the first IPv4 address, else the first address
// of any family; an empty result gives the error "no addr".
std::expected<udp::endpoint, boost::system::error_code> resolve_first_addr(std::string_view host_port);

// Takes the text as a socket address when it is one, else resolve_first_addr.
std::expected<udp::endpoint, boost::system::error_code> parse_or_resolve(std::string_view host_port);

// parse_or_resolve without blocking the caller, as resolve_host_in_time.
boost::asio::awaitable<std::expected<udp::endpoint, boost::system::error_code>> resolve_in_time(std::string host_port);

// The local IP of the interface that routes to `target`: a throwaway UDP socket
// is bound and connected (connect on UDP sends nothing).
std::expected<boost::asio::ip::address, boost::system::error_code> bind_udp_any(const udp::endpoint& target);

// Asks for 8 MiB receive and send buffers, reads back what was granted and
// prints "[net] UDP 버퍼 요청=8MB 적용 recv={}KB send={}KB" to standard error.
// Returns the granted sizes in bytes (0 when unreadable).
struct BufferSizes {
  int recv_bytes = 0;
  int send_bytes = 0;
};
BufferSizes tune_udp_buffers(int fd);

// Errors a UDP receive loop skips: the two Windows codes 10040/10054 (a raw OS
// value may carry them through a portability layer), connection refused and
// connection reset (ICMP feedback from an earlier send).
bool is_transient_udp_error(const boost::system::error_code& ec);

// Coroutines here take their arguments by value: they may run after the
// caller's temporaries are gone.
//
// One receive on the asynchronous socket that gives up at `until`.
struct TimedRecv {
  bool timed_out = false;
  boost::system::error_code ec;  // set when neither data nor time-out
  std::size_t size = 0;
  udp::endpoint from;
};
boost::asio::awaitable<TimedRecv> recv_from_until(udp::socket& sock, std::span<uint8_t> buf,
                                                  SteadyClock::time_point until);

// A sleep on the current executor.
boost::asio::awaitable<void> async_sleep(std::chrono::milliseconds d);

// Sends one datagram on the asynchronous socket; UDP sends do not wait.
boost::system::error_code send_datagram(udp::socket& sock, std::span<const uint8_t> data, const udp::endpoint& to);
inline boost::system::error_code send_datagram(udp::socket& sock, std::string_view data, const udp::endpoint& to) {
  return send_datagram(sock, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), to);
}

// The blocking UDP socket the session owns once the path is up (and the
// loopback sockets of the relay bridge). Move-only; closes on destruction.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // A blocking IPv4 socket bound to `addr`.
  static std::expected<UdpSocket, boost::system::error_code> bind(const udp::endpoint& addr);
  // Takes over the descriptor of an asynchronous socket and makes it blocking.
  static std::expected<UdpSocket, boost::system::error_code> from_async(udp::socket&& sock);

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

  std::expected<udp::endpoint, boost::system::error_code> local_endpoint() const;
  boost::system::error_code set_blocking(bool blocking);
  boost::system::error_code set_recv_timeout(std::chrono::milliseconds t);
  std::expected<UdpSocket, boost::system::error_code> duplicate() const;

  // Blocking send; gives the error, if any.
  boost::system::error_code send_to(std::span<const uint8_t> data, const udp::endpoint& to);
  // Blocking receive until the receive time-out; a time-out is the error
  // would_block / try_again.
  std::expected<std::size_t, boost::system::error_code> recv_from(std::span<uint8_t> buf, udp::endpoint& from);

 private:
  int fd_ = -1;
};

// True for the errors a receive time-out gives (EAGAIN / EWOULDBLOCK).
bool is_timeout_error(const boost::system::error_code& ec);

}  // namespace drovane::transport

namespace boost::system {
template <>
struct is_error_code_enum<drovane::transport::UdpErrc> : std::true_type {};
}  // namespace boost::system
