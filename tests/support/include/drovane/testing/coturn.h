#pragma once
// Debian's coturn (turnserver) on loopback for tests: a plain STUN server, or
// a TURN server with one long-term user relaying to loopback. It runs in a
// folder of its own, is ready once its log says every server (and for TURN
// the user database) is up and it answers a STUN binding request, and is
// stopped (by its pid) when the object goes.
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "drovane/testing/files.h"
#include "drovane/testing/x_probe.h"

namespace drovane::testing {

struct CoturnOptions {
  std::uint16_t port = 3478;
  // TURN with this long-term user (and relay ports on loopback); an empty
  // user makes a STUN-only server.
  std::string user{};
  std::string password{};
  std::string realm = "drovane.example";
  std::uint16_t min_relay_port = 50000;
  std::uint16_t max_relay_port = 50100;
};

class Coturn {
 public:
  explicit Coturn(CoturnOptions options = {});
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  // Waits up to `limit` for the server to be ready; a failure carries its
  // log. Use as ASSERT_TRUE(turn.wait_ready(60s)).
  ::testing::AssertionResult wait_ready(std::chrono::milliseconds limit);

  // "127.0.0.1:<port>"; "stun:127.0.0.1:<port>"; "turn:127.0.0.1:<port>?transport=udp".
  std::string address() const;
  std::string stun_url() const;
  std::string turn_url() const;
  const CoturnOptions& options() const { return options_; }

  // Its log and whatever it printed, for failure messages.
  std::string log() const;

 private:
  bool log_says_ready() const;
  bool answers_binding() const;

  CoturnOptions options_;
  TempFolder folder_{"drovane-coturn"};
  ChildProcess process_;
};

}  // namespace drovane::testing
