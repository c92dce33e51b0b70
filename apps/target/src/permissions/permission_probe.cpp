/*
 * Picks one neighbour address per usable IPv4 subnet, sends each a one-byte datagram through the
 * platform's probe socket, and turns each send result into a short text. run_permission_probe
 * collects this text together with the screen-recording and Accessibility checks, and
 * permission_probe logs the formatted result as one line after a delay. All platform access goes
 * through the Permissions object passed in.
 */
#include "permissions/permission_probe.h"

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log/app_log.h"

namespace drovane::target {

std::vector<std::uint32_t> local_network_probe_addresses(const std::vector<platform::InterfaceAddress>& interfaces) {
  std::vector<std::uint32_t> out;
  for (const auto& ia : interfaces) {
    // The interface must be up and broadcast-capable but not loopback; comparing the masked flags
    // against UP|BROADCAST handles all three conditions in one test.
    if ((ia.flags & (IFF_UP | IFF_BROADCAST | IFF_LOOPBACK)) != (IFF_UP | IFF_BROADCAST)) continue;
    if (!ia.ipv4 || !ia.address || !ia.netmask) continue;
    const std::uint32_t mask = *ia.netmask;
    // Point-to-point and host routes have no other host to probe.
    if (mask == 0 || mask == 0xFFFFFFFDu || mask == 0xFFFFFFFEu || mask == 0xFFFFFFFFu) continue;
    const std::uint32_t network = *ia.address & mask;
    const std::uint32_t probe = *ia.address == network + 1 ? network + 2 : network + 1;
    // Two interfaces on the same subnet produce the same probe, which is kept only once, at its
    // first position.
    if (std::find(out.begin(), out.end(), probe) == out.end()) out.push_back(probe);
  }
  return out;
}

std::string format_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::string probe_local_network(platform::Permissions& permissions) {
  auto interfaces = permissions.list_interfaces();
  if (!interfaces) return "랜카드 없음";
  const auto addresses = local_network_probe_addresses(*interfaces);
  // No interface list and no usable interface give the same text.
  if (addresses.empty()) return "랜카드 없음";
  auto socket = permissions.bind_probe_socket();
  if (!socket) return fmt::format("소켓 실패: {}", socket.error());
  std::string out;
  for (std::uint32_t a : addresses) {
    // A send result of 0 counts as allowed; EHOSTUNREACH gets its own text, and any other errno is
    // shown with its system message and number.
    const int err = (*socket)->send_to(a, kLocalNetworkProbePort, " ");
    std::string result;
    if (err == 0)
      result = "허용";
    else if (err == EHOSTUNREACH)
      result = "대기·거부";
    else
      result = fmt::format("{} (os error {})", std::system_category().message(err), err);
    // Results are joined as "address:result" pairs, separated by commas, in probe order.
    if (!out.empty()) out += ", ";
    out += format_ipv4(a) + ":" + result;
  }
  return out;
}

PermissionProbeResult run_permission_probe(platform::Permissions& permissions) {
  PermissionProbeResult r;
  r.screen_recording = permissions.preflight_screen_capture_access();
  // Access is requested only when the preflight check says it is not yet granted; the result of
  // the request replaces the false value.
  if (!r.screen_recording) r.screen_recording = permissions.request_screen_capture_access();
  r.accessibility = permissions.is_process_trusted(true);
  r.local_network = probe_local_network(permissions);
  return r;
}

std::string format_permission_probe_line(const PermissionProbeResult& r) {
  return fmt::format("시작 권한 확인: 화면 기록={} 손쉬운 사용={} 로컬 네트워크={}", r.screen_recording,
                     r.accessibility, r.local_network);
}

void permission_probe(platform::Permissions& permissions, std::chrono::milliseconds delay) {
  // The delay blocks the calling thread, so this is meant to run on its own thread.
  std::this_thread::sleep_for(delay);
  app_debug_log("perm", format_permission_probe_line(run_permission_probe(permissions)));
}

}  // namespace drovane::target
