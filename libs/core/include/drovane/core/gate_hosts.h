#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The gate service's fixed hosts and ports, shared by the target app (which
// asks them for a key) and the service host (which registers devices there).
namespace drovane::core {

inline constexpr const char* kPrimaryGateHost = "gate1.drovane.example";
inline constexpr const char* kSecondaryGateHost = "gate2.drovane.example";
inline constexpr std::uint16_t kGateSignalPort = 9443;
inline constexpr std::uint16_t kGateStunPort = 9444;

// The gates to walk for one host: the primary host (in any ASCII case) stands
// for the primary and the secondary gate; any other host for itself alone.
std::vector<std::string> gate_walk_list(const std::string& host);

}  // namespace drovane::core
