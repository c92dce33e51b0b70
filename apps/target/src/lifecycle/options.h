#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovane/base/text.h"
#include "drovane/core/gate_hosts.h"

namespace drovane::target {

// The gate asked first when --server is absent or blank.
inline constexpr const char* kPrimaryGateHost = core::kPrimaryGateHost;
// Asked after the primary when the key lookup starts from the primary host.
inline constexpr const char* kSecondaryGateHost = core::kSecondaryGateHost;
inline constexpr uint16_t kDefaultSignalPort = core::kGateSignalPort;
inline constexpr uint16_t kDefaultStunPort = core::kGateStunPort;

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

using base::trim_white_space;

}  // namespace drovane::target
