#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "drovane/platform/permissions.h"

namespace drovane::target {

inline constexpr std::chrono::milliseconds kPermissionProbeDelay{600};
inline constexpr std::uint16_t kLocalNetworkProbePort = 9;

struct PermissionProbeResult {
  bool screen_recording = false;
  bool accessibility = false;
  std::string local_network;
};

// The addresses the Local Network probe sends to: per usable IPv4 interface
// (up, broadcast-capable, not loopback, with an address and a real netmask),
// the network address plus 1, or plus 2 when that is the interface itself;
// each address once, in interface order. Host byte order.
std::vector<std::uint32_t> local_network_probe_addresses(const std::vector<platform::InterfaceAddress>& interfaces);

// "a.b.c.d"
std::string format_ipv4(std::uint32_t address);

// The Local Network part of the probe's result text.
std::string probe_local_network(platform::Permissions& permissions);

// Screen recording (asks when not yet granted), Accessibility (with the
// prompt) and the Local Network probe.
PermissionProbeResult run_permission_probe(platform::Permissions& permissions);

// "시작 권한 확인: 화면 기록=… 손쉬운 사용=… 로컬 네트워크=…"
std::string format_permission_probe_line(const PermissionProbeResult& result);

// Body of the "drovane-mac-perms" thread started at start-up: waits 600 ms,
// probes, and writes one "perm" log line.
void permission_probe(platform::Permissions& permissions, std::chrono::milliseconds delay);

}  // namespace drovane::target
