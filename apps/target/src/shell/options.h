#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drovane::target {

// The gate asked first when --server is absent or blank.
inline constexpr const char* kPrimaryGateHost = "gate1.drovane.example";
// Asked after the primary when the key lookup starts from the primary host.
inline constexpr const char* kSecondaryGateHost = "gate2.drovane.example";
inline constexpr uint16_t kDefaultSignalPort = 9443;
inline constexpr uint16_t kDefaultStunPort = 9444;

struct TargetOptions {
  std::string server = kPrimaryGateHost;
  std::string key;
  uint16_t signal_port = kDefaultSignalPort;
  uint16_t stun_port = kDefaultStunPort;
  bool no_inject = false;
  bool webrtc = false;
  bool self_remote = false;
  bool auto_join = false;
  bool launched_by_service = false;
};

// Parses the whole argument vector (args[0] is the program path). Options and
// values are always separate arguments; unknown arguments are skipped one by one.
TargetOptions parse_target_options(const std::vector<std::string>& args);

// Set once, for a self-remote session with a key; read when the session ends.
struct SelfRemoteContext {
  std::string server;
  std::string key;
  uint16_t signal_port = kDefaultSignalPort;
};
// Returns false when it had been set already (the first value stays).
bool set_self_remote_context(SelfRemoteContext ctx);
std::optional<SelfRemoteContext> self_remote_context();

std::string trim_white_space(std::string_view s);

}  // namespace drovane::target
