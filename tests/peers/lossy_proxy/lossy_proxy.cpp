/*
 * Forwards UDP datagrams between one client and one server through two loopback sockets, on a
 * single background thread started by start() and ended by stop() or the destructor. Each datagram
 * gets four random draws from its direction's generator, and forward() uses them to drop it, send
 * it at once, send it twice, or queue it in Impl::held with a due time. Each loop turn first sends
 * held datagrams that are due, then polls both sockets with a timeout no later than the next due
 * time. The thread and the stats getters share the counters only under stats_mu.
 */
#include "drovane/testpeers/lossy_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "drovane/base/socket.h"

namespace drovane::testpeers {

namespace {

using Endpoint = LossyUdpProxy::Endpoint;

// Copies the first len bytes of the kernel's address into the endpoint's storage, then sets its
// size so comparisons and sends use only that part.
Endpoint to_endpoint(const sockaddr_storage& ss, socklen_t len) {
  Endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

bool same(const Endpoint& a, const Endpoint& b) { return a == b; }

int bind_loopback(Endpoint& bound, std::string& err) {
  int fd = drovane::base::open_datagram_socket(AF_INET);
  if (fd < 0) {
    err = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // Buffers of 4 MiB let bursts wait in the kernel while the thread is busy, so the proxy's own
  // drops are the ones the schedule decides.
  int big = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  // Port zero, from value-initialisation, lets the kernel pick a free port; getsockname below
  // reads back which one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = to_endpoint(ss, len);
  return fd;
}

}  // namespace

// Used only by the forwarding thread after start(), apart from the counters, which the stats
// getters also read under stats_mu.
struct LossyUdpProxy::Impl {
  int client_fd = -1;  // faces the client
  int server_fd = -1;  // faces the server
  LossyProxyConfig cfg;
  std::mt19937_64 rng_to_server, rng_to_client;
  bool have_client = false;
  // The last address the client sent from, replaced by every client datagram; replies from the
  // server go here.
  Endpoint client;

  struct Held {
    std::chrono::steady_clock::time_point due;
    int fd;
    Endpoint to;
    std::vector<uint8_t> bytes;
  };
  // Kept in arrival order; a datagram held for a shorter delay than an earlier one leaves first,
  // which is what reorders them.
  std::vector<Held> held;

  mutable std::mutex stats_mu;
  LossyProxyStats to_server, to_client;

  ~Impl() {
    if (client_fd >= 0) ::close(client_fd);
    if (server_fd >= 0) ::close(server_fd);
  }
};

std::expected<std::unique_ptr<LossyUdpProxy>, std::string> LossyUdpProxy::start(Endpoint server, LossyProxyConfig cfg) {
  std::unique_ptr<LossyUdpProxy> p(new LossyUdpProxy());
  p->impl_ = std::make_unique<Impl>();
  p->server_ = server;
  p->impl_->cfg = cfg;
  // Odd and even seeds keep the two directions on different streams: seed 1 gives 3 and 4.
  p->impl_->rng_to_server.seed(cfg.seed * 2 + 1);
  p->impl_->rng_to_client.seed(cfg.seed * 2 + 2);
  std::string err;
  p->impl_->client_fd = bind_loopback(p->client_side_, err);
  // Returning here destroys the half-built proxy: Impl closes any socket already open, and the
  // destructor's stop() finds no thread to join.
  if (p->impl_->client_fd < 0) return std::unexpected(err);
  p->impl_->server_fd = bind_loopback(p->server_side_, err);
  if (p->impl_->server_fd < 0) return std::unexpected(err);
  try {
    // The raw pointer stays valid because the destructor joins this thread before any member is
    // destroyed.
    p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string("thread: ") + e.what());
  }
  return p;
}

LossyUdpProxy::~LossyUdpProxy() { stop(); }

void LossyUdpProxy::stop() {
  // The thread sees the flag within one poll timeout, at most 20 ms; a second call finds the
  // thread already joined.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

LossyProxyStats LossyUdpProxy::to_server_stats() const {
  std::lock_guard lk(impl_->stats_mu);
  return impl_->to_server;
}

LossyProxyStats LossyUdpProxy::to_client_stats() const {
  std::lock_guard lk(impl_->stats_mu);
  return impl_->to_client;
}

void LossyUdpProxy::run() {
  Impl& m = *impl_;
  std::vector<uint8_t> buf(65536);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  auto forward = [&](int out_fd, const Endpoint& to, const uint8_t* data, size_t len, std::mt19937_64& rng,
                     LossyProxyStats& st) {
    // Always draw the same number of values per datagram so one decision does
    // not shift the others.
    const double d_drop = unit(rng), d_hold = unit(rng), d_dup = unit(rng), d_delay = unit(rng);
    // A negative override, the initial -1, means set_drop() was never called, so the configured
    // rate applies.
    double drop = drop_override_.load();
    if (drop < 0) drop = m.cfg.drop;
    std::lock_guard lk(m.stats_mu);
    if (d_drop < drop) {
      ++st.dropped;
      return;
    }
    // Both copies share one hold draw and one delay, so they are either both sent now or both held
    // until the same time.
    const int copies = d_dup < m.cfg.duplicate ? 2 : 1;
    if (copies == 2) ++st.duplicated;
    for (int i = 0; i < copies; ++i) {
      if (d_hold < m.cfg.reorder) {
        ++st.held;
        // Adding 1 keeps the delay above zero. With reorder_delay 4 ms and d_delay 0.5: 1 + 0.5 ×
        // 4000 = 2001 µs.
        auto delay = std::chrono::microseconds(
            1 + static_cast<int64_t>(
                    d_delay * std::chrono::duration_cast<std::chrono::microseconds>(m.cfg.reorder_delay).count()));
        m.held.push_back(
            {std::chrono::steady_clock::now() + delay, out_fd, to, std::vector<uint8_t>(data, data + len)});
      } else {
        drovane::base::send_datagram_to(out_fd, data, len, to.data(), to.size());
        ++st.forwarded;
      }
    }
  };

  while (!stop_.load()) {
    // Release held datagrams that are due.
    auto now = std::chrono::steady_clock::now();
    int timeout_ms = 20;
    for (size_t i = 0; i < m.held.size();) {
      if (m.held[i].due <= now) {
        auto& h = m.held[i];
        drovane::base::send_datagram_to(h.fd, h.bytes.data(), h.bytes.size(), h.to.data(), h.to.size());
        {
          std::lock_guard lk(m.stats_mu);
          (h.fd == m.server_fd ? m.to_server : m.to_client).forwarded++;
        }
        m.held.erase(m.held.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m.held[i].due - now).count();
        // Adding one millisecond stops poll waking before the datagram is due: 2.5 ms left
        // truncates to 2, so the wait is 3 ms.
        timeout_ms = std::min<int>(timeout_ms, static_cast<int>(left) + 1);
        ++i;
      }
    }
    pollfd fds[2] = {{m.client_fd, POLLIN, 0}, {m.server_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout_ms);
    // On a timeout or an interrupted poll the loop starts over, which also releases held datagrams
    // that have become due.
    if (r <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      // Drain what is waiting on this socket.
      for (;;) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n =
            ::recvfrom(fds[side].fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        // MSG_DONTWAIT makes an empty socket fail at once, which ends the draining of this side.
        if (n < 0) break;
        Endpoint src = to_endpoint(from, flen);
        if (side == 0) {
          // From the client: remember where it is, pass on to the server.
          m.client = src;
          m.have_client = true;
          forward(m.server_fd, server_, buf.data(), static_cast<size_t>(n), m.rng_to_server, m.to_server);
        } else {
          // Replies that arrive before any client has sent are counted as foreign, because there
          // is no address to send them to.
          if (!same(src, server_) || !m.have_client) {
            std::lock_guard lk(m.stats_mu);
            ++m.to_client.foreign;
            continue;
          }
          forward(m.client_fd, m.client, buf.data(), static_cast<size_t>(n), m.rng_to_client, m.to_client);
        }
      }
    }
  }
}

}  // namespace drovane::testpeers
