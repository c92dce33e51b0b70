#pragma once
// Command line of the test agent.
//
//   drovane-test-agent --gate 127.0.0.1:9443 --key 123456 [options]
//
// Path:
//   --stun ADDR          STUN server (default: the gate host, port 9444)
//   --relay ADDR         relay server (default: the gate host, port 9445)
//   --no-punch           never punch: go straight to the relay (the target's
//                        punch then fails and it falls back too)
//   --loss P             put a lossy proxy (loss P, 0..1) on the agent's leg;
//                        the loss starts once the handshake is done
//   --loss-seed N        seed of the proxy's schedule (default 1)
// Session (test channel; later channels add their own options here):
//   --send-count N       send N numbered test messages
//   --expect-count N     wait for N numbered test messages from the target
//   --echo               send every test message back
//   --timeout S          give up waiting for messages after S seconds (120)
//   --hold S             keep serving S seconds after the work is done (3)
//
// Output: one line per step on standard output ("CANDIDATES", "PEER", "PATH",
// "SENT", "RECEIVED", "DONE", or "ERROR text"); exit 0 when all went well.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace drovane::testagent {

struct AgentOptions {
  std::string gate;  // host:port of the websocket gate
  std::string key;
  std::string stun;
  std::string relay;
  bool no_punch = false;
  double loss = 0.0;
  uint64_t loss_seed = 1;
  int send_count = 0;
  int expect_count = 0;
  bool echo = false;
  int timeout_s = 120;
  int hold_s = 3;

  std::string gate_host() const;
  std::string signal_url() const { return "wss://" + gate; }
};

std::expected<AgentOptions, std::string> parse_agent_options(const std::vector<std::string>& args);

}  // namespace drovane::testagent
