#include "drovane/transport/udp_util.h"

#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "drovane/base/socket.h"
#include "drovane/base/thread.h"

namespace drovane::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code errno_code(int e = errno) { return error_code(e, boost::system::system_category()); }

class UdpCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "drovane.udp"; }
  std::string message(int ev) const override {
    switch (static_cast<UdpErrc>(ev)) {
      case UdpErrc::no_addr:
        return "no addr";
      case UdpErrc::bad_host_port:
        return "invalid host:port";
    }
    return "unknown";
  }
};

// Splits "host:port" / "[v6]:port"; the host keeps no brackets.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return std::pair{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // A bare IPv6 literal without brackets has more than one colon: no port form.
  if (text.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

}  // namespace

const boost::system::error_category& udp_error_category() {
  static const UdpCategory cat;
  return cat;
}

error_code make_error_code(UdpErrc e) { return error_code(static_cast<int>(e), udp_error_category()); }

std::string format_addr(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::optional<udp::endpoint> parse_socket_addr(std::string_view text) {
  auto hp = split_host_port(text);
  if (!hp) return std::nullopt;
  auto port = parse_port(hp->second);
  if (!port) return std::nullopt;
  error_code ec;
  auto addr = asio::ip::make_address(hp->first, ec);
  if (ec) return std::nullopt;
  // A v4 literal inside brackets is not a socket-address form.
  if (addr.is_v4() && text.front() == '[') return std::nullopt;
  if (addr.is_v6() && text.front() != '[') return std::nullopt;
  return udp::endpoint(addr, *port);
}

namespace {

// getaddrinfo's errors as Asio's resolver reports them.
error_code addrinfo_error(int rc) {
  switch (rc) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return asio::error::invalid_argument;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_FAMILY:
      return asio::error::address_family_not_supported;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA:
      return asio::error::host_not_found;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SOCKTYPE:
      return asio::error::socket_type_not_supported;
    default:
      return errno_code();  // EAI_SYSTEM
  }
}

using Addresses = std::vector<asio::ip::address>;

// The first IPv4 address, else the first of any family.
std::expected<udp::endpoint, error_code> first_preferring_v4(const Addresses& found, uint16_t port) {
  for (const auto& a : found) {
    if (a.is_v4()) return udp::endpoint(a, port);
  }
  if (found.empty()) return std::unexpected(make_error_code(UdpErrc::no_addr));
  return udp::endpoint(found.front(), port);
}

// "host:port" as the host and a port number.
std::expected<std::pair<std::string, uint16_t>, error_code> host_and_port(std::string_view host_port) {
  auto hp = split_host_port(host_port);
  if (!hp || hp->first.empty()) return std::unexpected(make_error_code(UdpErrc::bad_host_port));
  auto port = parse_port(hp->second);
  if (!port) return std::unexpected(make_error_code(UdpErrc::bad_host_port));
  return std::pair{std::move(hp->first), *port};
}

// A name that does not exist is a result without addresses here.
std::expected<udp::endpoint, error_code> pick_endpoint(const std::expected<Addresses, error_code>& found,
                                                       uint16_t port) {
  if (!found) {
    if (found.error() == asio::error::host_not_found) return std::unexpected(make_error_code(UdpErrc::no_addr));
    return std::unexpected(found.error());
  }
  return first_preferring_v4(*found, port);
}

}  // namespace

std::expected<Addresses, error_code> resolve_host(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* res = nullptr;
  const std::string name(host);
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) return std::unexpected(addrinfo_error(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  Addresses out;
  for (auto* p = res; p; p = p->ai_next) {
    udp::endpoint ep;
    if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) || p->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
    out.push_back(ep.address());
  }
  return out;
}

std::expected<udp::endpoint, error_code> resolve_first_addr(std::string_view host_port) {
  auto hp = host_and_port(host_port);
  if (!hp) return std::unexpected(hp.error());
  return pick_endpoint(resolve_host(hp->first), hp->second);
}

std::expected<udp::endpoint, error_code> parse_or_resolve(std::string_view host_port) {
  if (auto ep = parse_socket_addr(host_port)) return *ep;
  return resolve_first_addr(host_port);
}

// What glibc's stub resolver (getaddrinfo's "dns" source) may take over one
// name, from the figures of its configuration:
// - One query asks for the A and the AAAA records together, of one server
//   after the other, in `attempts` passes over the servers. In a pass server
//   i (from 0) gets (timeout << i) / servers seconds, the first the whole
//   time-out, none less than a second; with three servers that is timeout ×
//   (1 + 2/3 + 4/3), the time-out × servers of the manual.
// - A server that answers one of the two questions and not the other is
//   asked twice more, the questions one at a time: two more of its turns
//   before its answer counts (a server or firewall that drops AAAA).
// - A name not found as written is tried again with each search domain, and
//   one with fewer dots than ndots with each of them first: one query per
//   search domain besides the name as written. A name that exists takes one
//   query unless ndots sends it through the search list, but which of the two
//   a name is cannot be known before its answer, so every name gets them all.
// Everything multiplied out, and a second more for a busy machine, so that
// an answer the resolver gives at the very end of its time still comes
// first. At most kNameLookupCeiling: it also ends what the figures cannot
// tell, a query over TCP ("use-vc", or after a truncated answer), which
// glibc waits for without any time-out of its own, sources other than DNS in
// nsswitch.conf, and search domains past the six res_state lists.
std::chrono::milliseconds name_lookup_limit() {
  struct __res_state st {};
  // A failed read leaves nothing to close (and the state's descriptors at 0,
  // which res_nclose would close): the ceiling is the safe side.
  if (res_ninit(&st) != 0) return kNameLookupCeiling;
  const long long timeout = std::clamp(st.retrans, 1, RES_MAXRETRANS);
  const long long attempts = std::clamp(st.retry, 1, RES_MAXRETRY);
  const int servers = std::clamp(st.nscount, 1, MAXNS);
  int search_domains = 0;
  if ((st.options & (RES_DNSRCH | RES_DEFNAMES)) != 0)
    while (search_domains < MAXDNSRCH && st.dnsrch[search_domains] != nullptr) ++search_domains;
  res_nclose(&st);

  long long pass = 0;
  long long longest_turn = 0;
  for (int i = 0; i < servers; ++i) {
    const long long turn = std::max(i == 0 ? timeout : (timeout << i) / servers, 1LL);
    pass += turn;
    longest_turn = std::max(longest_turn, turn);
  }
  const long long per_query = attempts * pass + 2 * longest_turn;
  const std::chrono::seconds reckoned{per_query * (1 + search_domains) + 1};
  return std::min<std::chrono::milliseconds>(reckoned, kNameLookupCeiling);
}

std::string lookup_error_text(const error_code& ec) {
  if (ec == asio::error::timed_out) return "이름 풀이 시간 초과";
  return ec.message();
}

namespace {

std::atomic<int> g_name_lookups{0};

// What a lookup thread hands back. `wake` is there while the caller waits; it
// holds the caller's executor, which may be gone by the time a slow lookup
// ends, so only the caller's side ever drops it.
struct PendingLookup {
  std::mutex mu;
  std::optional<std::expected<Addresses, error_code>> result;
  std::function<void()> wake;
};

// The lookup of a name (not an address literal) on a thread of its own,
// waited for until `until`.
asio::awaitable<std::expected<Addresses, error_code>> resolve_host_until(std::string host,
                                                                         SteadyClock::time_point until) {
  const auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingLookup>();
  auto timer = std::make_shared<asio::steady_timer>(ex, until);
  pending->wake = [ex, weak = std::weak_ptr<asio::steady_timer>(timer)] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  };
  // However the wait ends (its frame may also go with its runtime), the
  // lookup thread reaches nothing of it afterwards.
  struct Unhook {
    std::shared_ptr<PendingLookup> pending;
    ~Unhook() {
      std::function<void()> dropped;  // released after the lock
      std::lock_guard lk(pending->mu);
      dropped = std::move(pending->wake);
      pending->wake = nullptr;
    }
  } unhook{pending};

  if (g_name_lookups.fetch_add(1) >= kMaxNameLookups) {
    g_name_lookups.fetch_sub(1);
    co_return std::unexpected(make_error_code(boost::system::errc::resource_unavailable_try_again));
  }
  const bool started = base::spawn_detached("name-lookup", [pending, host] {
    auto found = resolve_host(host);
    g_name_lookups.fetch_sub(1);
    std::lock_guard lk(pending->mu);
    pending->result = std::move(found);
    if (pending->wake) pending->wake();
  });
  if (!started) {
    g_name_lookups.fetch_sub(1);
    co_return std::unexpected(make_error_code(boost::system::errc::resource_unavailable_try_again));
  }
  error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::optional<std::expected<Addresses, error_code>> found;
  {
    std::lock_guard lk(pending->mu);
    found = std::move(pending->result);
  }
  if (!found) co_return std::unexpected(error_code(asio::error::timed_out));
  co_return std::move(*found);
}

}  // namespace

asio::awaitable<std::expected<Addresses, error_code>> resolve_host_in_time(std::string host) {
  error_code not_literal;
  const auto literal = asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return Addresses{literal};
  const auto until = SteadyClock::now() + name_lookup_limit();
  co_return co_await resolve_host_until(std::move(host), until);
}

asio::awaitable<std::expected<udp::endpoint, error_code>> resolve_in_time(std::string host_port) {
  if (auto ep = parse_socket_addr(host_port)) co_return *ep;
  auto hp = host_and_port(host_port);
  if (!hp) co_return std::unexpected(hp.error());
  auto found = co_await resolve_host_in_time(std::move(hp->first));
  co_return pick_endpoint(found, hp->second);
}

std::expected<asio::ip::address, error_code> bind_udp_any(const udp::endpoint& target) {
  int fd = base::open_datagram_socket(target.address().is_v6() ? AF_INET6 : AF_INET);
  if (fd < 0) return std::unexpected(errno_code());
  UdpSocket guard(fd);
  if (!target.address().is_v6()) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::unexpected(errno_code());
  }
  if (::connect(fd, target.data(), target.size()) != 0) return std::unexpected(errno_code());
  auto local = guard.local_endpoint();
  if (!local) return std::unexpected(local.error());
  return local->address();
}

BufferSizes tune_udp_buffers(int fd) {
  constexpr int kWanted = 8 * 1024 * 1024;
  int want = kWanted;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  want = kWanted;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  BufferSizes out;
  socklen_t len = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &out.recv_bytes, &len) != 0) out.recv_bytes = 0;
  len = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &out.send_bytes, &len) != 0) out.send_bytes = 0;
  std::string line = fmt::format("[net] UDP 버퍼 요청={}MB 적용 recv={}KB send={}KB\n", 8, out.recv_bytes / 1024,
                                 out.send_bytes / 1024);
  std::fputs(line.c_str(), stderr);
  return out;
}

bool is_transient_udp_error(const error_code& ec) {
  if (!ec) return false;
  if (ec.category() == boost::system::system_category() && (ec.value() == 10040 || ec.value() == 10054)) return true;
  return ec == boost::system::errc::connection_refused || ec == boost::system::errc::connection_reset;
}

bool is_timeout_error(const error_code& ec) {
  return ec == boost::system::errc::resource_unavailable_try_again || ec == boost::system::errc::operation_would_block;
}

asio::awaitable<TimedRecv> recv_from_until(udp::socket& sock, std::span<uint8_t> buf, SteadyClock::time_point until) {
  TimedRecv out;
  // The timer cancels the receive. Its handler runs on the task's executor
  // (a strand on the session worker's runtime); the flags are atomic all the
  // same, so a handler that runs beside the task can neither miss the end of
  // the receive nor be missed by it.
  struct State {
    std::atomic<bool> armed{true};
    std::atomic<bool> fired{false};
  };
  for (;;) {
    if (SteadyClock::now() >= until) {
      out.timed_out = true;
      co_return out;
    }
    auto state = std::make_shared<State>();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(until);
    timer.async_wait([&sock, state](const error_code& ec) {
      if (ec || !state->armed.exchange(false)) return;
      state->fired = true;
      error_code ignored;
      sock.cancel(ignored);
    });
    error_code ec;
    std::size_t n = co_await sock.async_receive_from(asio::buffer(buf.data(), buf.size()), out.from,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    state->armed = false;
    timer.cancel();
    if (ec == asio::error::operation_aborted) {
      if (state->fired) {
        out.timed_out = true;
        co_return out;
      }
      // Cancelled by a timer of an earlier receive whose handler ran late:
      // not ours to report, so receive again until our own deadline. (A
      // closed socket fails the next receive with an error of its own.)
      continue;
    }
    out.ec = ec;
    out.size = ec ? 0 : n;
    co_return out;
  }
}

asio::awaitable<void> async_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

error_code send_datagram(udp::socket& sock, std::span<const uint8_t> data, const udp::endpoint& to) {
  error_code ec;
  sock.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  return ec;
}

// ---- UdpSocket ----

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<UdpSocket, error_code> UdpSocket::bind(const udp::endpoint& addr) {
  int fd = base::open_datagram_socket(addr.address().is_v6() ? AF_INET6 : AF_INET);
  if (fd < 0) return std::unexpected(errno_code());
  UdpSocket s(fd);
  if (::bind(fd, addr.data(), addr.size()) != 0) return std::unexpected(errno_code());
  return s;
}

std::expected<UdpSocket, error_code> UdpSocket::from_async(udp::socket&& sock) {
  error_code ec;
  int fd = sock.release(ec);
  if (ec) return std::unexpected(ec);
  UdpSocket s(fd);
  if (auto e = s.set_blocking(true)) return std::unexpected(e);
  return s;
}

std::expected<udp::endpoint, error_code> UdpSocket::local_endpoint() const {
  udp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd_, ep.data(), &len) != 0) return std::unexpected(errno_code());
  ep.resize(len);
  return ep;
}

error_code UdpSocket::set_blocking(bool blocking) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return errno_code();
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) != 0) return errno_code();
  return {};
}

error_code UdpSocket::set_recv_timeout(std::chrono::milliseconds t) {
  if (auto ec = base::set_recv_timeout(fd_, t)) return errno_code(ec.value());
  return {};
}

std::expected<UdpSocket, error_code> UdpSocket::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_code());
  return UdpSocket(fd);
}

error_code UdpSocket::send_to(std::span<const uint8_t> data, const udp::endpoint& to) {
  for (;;) {
    ssize_t n = base::send_datagram_to(fd_, data.data(), data.size(), to.data(), to.size());
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return errno_code();
  }
}

std::expected<std::size_t, error_code> UdpSocket::recv_from(std::span<uint8_t> buf, udp::endpoint& from) {
  for (;;) {
    socklen_t len = static_cast<socklen_t>(from.capacity());
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, from.data(), &len);
    if (n >= 0) {
      from.resize(len);
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    return std::unexpected(errno_code());
  }
}

}  // namespace drovane::transport
