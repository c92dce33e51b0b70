#pragma once
// A UDP proxy on loopback that loses, delays and duplicates datagrams on a
// seeded schedule, so a lossy path can be tested without kernel support.
//
//   client  <->  [client side socket | proxy | server side socket]  <->  server
//
// The client sends to client_side_addr(); the proxy forwards from its server
// side socket to the server, and the server's answers go back from the client
// side socket to the last address the client sent from. Datagrams reaching
// the server side socket from anyone but the server are dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/udp.hpp>

namespace drovane::testpeers {

struct LossyProxyConfig {
  uint64_t seed = 1;
  double drop = 0.0;                           // chance that a datagram is lost
  double reorder = 0.0;                        // chance that a datagram is held back ...
  std::chrono::milliseconds reorder_delay{4};  // ... for up to this long
  double duplicate = 0.0;                      // chance that a datagram is sent twice
  // Decisions are drawn from one generator per direction, in arrival order,
  // so a seed fixes which datagram numbers are dropped or held.
};

struct LossyProxyStats {
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
  uint64_t held = 0;
  uint64_t duplicated = 0;
  uint64_t foreign = 0;  // ignored: from neither side's peer
};

class LossyUdpProxy {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // Binds two sockets on 127.0.0.1 and starts the forwarding thread.
  static std::expected<std::unique_ptr<LossyUdpProxy>, std::string> start(Endpoint server, LossyProxyConfig cfg);
  ~LossyUdpProxy();
  LossyUdpProxy(const LossyUdpProxy&) = delete;
  LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

  Endpoint client_side_addr() const { return client_side_; }
  Endpoint server_side_addr() const { return server_side_; }

  // Counts per direction: client to server, server to client.
  LossyProxyStats to_server_stats() const;
  LossyProxyStats to_client_stats() const;

  // Changes the loss schedule while running (e.g. a short blackout).
  void set_drop(double drop) { drop_override_.store(drop); }

  void stop();

 private:
  LossyUdpProxy() = default;
  void run();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Endpoint server_, client_side_, server_side_;
  std::atomic<bool> stop_{false};
  std::atomic<double> drop_override_{-1.0};
  std::thread thread_;
};

}  // namespace drovane::testpeers
