// The start-up permission probe (its Local Network addresses and result texts)
// and the privacy pane, against the fake permissions.
#include <net/if.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/platform/fake/permissions.h"
#include "permissions/permission_probe.h"
#include "permissions/privacy_settings.h"

using namespace drovane::target;
using namespace std::chrono_literals;
namespace platform = drovane::platform;

namespace {

// An interface with all of these flags and no loopback flag is one the probe uses; the table drops
// any that lack IFF_UP or IFF_BROADCAST or that carry IFF_LOOPBACK.
constexpr unsigned kUsable = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// Packs a dotted quad with the first part in the top byte, e.g. ip(192,168,1,23) is 0xC0A80117.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Always an IPv4 entry with a netmask; flags default to a usable interface.
platform::InterfaceAddress make_iface(std::string name, std::uint32_t addr, std::uint32_t mask,
                                      unsigned flags = kUsable) {
  platform::InterfaceAddress ia;
  ia.name = std::move(name);
  ia.flags = flags;
  ia.ipv4 = true;
  ia.address = addr;
  ia.netmask = mask;
  return ia;
}

// Turns probe addresses into dotted text so failures read as addresses.
std::vector<std::string> dotted(const std::vector<std::uint32_t>& v) {
  std::vector<std::string> out;
  for (auto a : v) out.push_back(format_ipv4(a));
  return out;
}

}  // namespace

TEST(LocalNetworkProbe, AddressTable) {
  struct Case {
    const char* name;
    std::vector<platform::InterfaceAddress> ifs;
    std::vector<std::string> want;
  };
  // v6 sets only a name and flags, not the ipv4 flag or an address; no_mask is IPv4 with its
  // netmask emptied.
  platform::InterfaceAddress v6;
  v6.name = "en0";
  v6.flags = kUsable;
  platform::InterfaceAddress no_mask = make_iface("en5", ip(10, 1, 2, 3), 0);
  no_mask.netmask.reset();
  const std::vector<Case> cases = {
      {"/24 host", {make_iface("en0", ip(192, 168, 1, 23), ip(255, 255, 255, 0))}, {"192.168.1.1"}},
      {"host is .1", {make_iface("en0", ip(192, 168, 1, 1), ip(255, 255, 255, 0))}, {"192.168.1.2"}},
      {"same /24 twice",
       {make_iface("en0", ip(192, 168, 1, 23), ip(255, 255, 255, 0)),
        make_iface("en1", ip(192, 168, 1, 40), ip(255, 255, 255, 0))},
       {"192.168.1.1"}},
      {"/16", {make_iface("en0", ip(172, 16, 9, 9), ip(255, 255, 0, 0))}, {"172.16.0.1"}},
      {"/30", {make_iface("en0", ip(10, 0, 0, 6), ip(255, 255, 255, 252))}, {"10.0.0.5"}},
      {"/31 and /32 and .253",
       {make_iface("p0", ip(10, 0, 0, 1), ip(255, 255, 255, 254)),
        make_iface("p1", ip(10, 0, 1, 1), ip(255, 255, 255, 255)),
        make_iface("p2", ip(10, 0, 2, 1), ip(255, 255, 255, 253))},
       {}},
      {"mask 0", {make_iface("en0", ip(10, 0, 0, 9), 0)}, {}},
      {"loopback", {make_iface("lo0", ip(127, 0, 0, 1), ip(255, 0, 0, 0), IFF_UP | IFF_LOOPBACK | IFF_RUNNING)}, {}},
      {"loopback flag with broadcast",
       {make_iface("lo1", ip(10, 9, 9, 9), ip(255, 255, 255, 0), kUsable | IFF_LOOPBACK)},
       {}},
      {"down", {make_iface("en0", ip(192, 168, 1, 23), ip(255, 255, 255, 0), IFF_BROADCAST)}, {}},
      {"point-to-point (no broadcast)",
       {make_iface("utun0", ip(10, 8, 0, 2), ip(255, 255, 255, 0), IFF_UP | IFF_POINTOPOINT)},
       {}},
      {"IPv6 and no netmask", {v6, no_mask}, {}},
      {"two networks in order",
       {make_iface("en0", ip(192, 168, 1, 23), ip(255, 255, 255, 0)),
        make_iface("en1", ip(10, 0, 0, 1), ip(255, 0, 0, 0))},
       {"192.168.1.1", "10.0.0.2"}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the test output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dotted(local_network_probe_addresses(c.ifs)), c.want);
  }
}

TEST(LocalNetworkProbe, ResultTexts) {
  platform::fake::FakePermissions p;
  // The interface list failing, or nothing usable: no network card.
  p.interfaces = std::unexpected(EACCES);
  EXPECT_EQ(probe_local_network(p), "랜카드 없음");
  p.interfaces = std::vector{make_iface("lo0", ip(127, 0, 0, 1), ip(255, 0, 0, 0), IFF_UP | IFF_LOOPBACK)};
  EXPECT_EQ(probe_local_network(p), "랜카드 없음");
  EXPECT_TRUE(p.sent->empty());

  p.interfaces = std::vector{make_iface("en0", ip(192, 168, 1, 23), ip(255, 255, 255, 0)),
                             make_iface("en1", ip(10, 0, 0, 1), ip(255, 255, 255, 0)),
                             make_iface("en2", ip(172, 20, 0, 7), ip(255, 255, 0, 0))};
  // A socket that cannot be made gives one line with the error text after the prefix, and no
  // datagram is sent.
  p.socket_error = "Permission denied (os error 13)";
  EXPECT_EQ(probe_local_network(p), "소켓 실패: Permission denied (os error 13)");
  EXPECT_TRUE(p.sent->empty());

  p.socket_error.reset();
  // Per-address results: a clean send gives the allowed text, EHOSTUNREACH the waiting-or-denied
  // text, and any other error the system message plus its number, as for ENETDOWN here.
  p.send_errors[ip(10, 0, 0, 2)] = EHOSTUNREACH;
  p.send_errors[ip(172, 20, 0, 1)] = ENETDOWN;
  const std::string got = probe_local_network(p);
  EXPECT_EQ(got, "192.168.1.1:허용, 10.0.0.2:대기·거부, 172.20.0.1:" + std::system_category().message(ENETDOWN) +
                     " (os error " + std::to_string(ENETDOWN) + ")");
  // One datagram of one space to port 9 per address.
  ASSERT_EQ(p.sent->size(), 3u);
  // Every datagram goes to port 9 and holds one space.
  for (const auto& d : *p.sent) {
    EXPECT_EQ(d.port, 9);
    EXPECT_EQ(d.payload, " ");
  }
}

TEST(PermissionProbe, AsksForWhatIsMissingAndFormatsOneLine) {
  platform::fake::FakePermissions p;
  p.screen_preflight = true;
  auto r = run_permission_probe(p);
  EXPECT_TRUE(r.screen_recording);
  EXPECT_EQ(p.screen_requests, 0);
  // With screen access already granted no request is made; the trust check is asked once, with
  // true passed as its argument.
  EXPECT_EQ(p.trust_prompts, std::vector<bool>{true});

  p.screen_preflight = false;
  p.screen_request_answer = false;
  p.trusted = false;
  // Here the screen request is made and its false answer is the result; the default fake
  // interfaces give the no-card text.
  r = run_permission_probe(p);
  EXPECT_EQ(p.screen_requests, 1);
  EXPECT_EQ(format_permission_probe_line(r),
            "시작 권한 확인: 화면 기록=false 손쉬운 사용=false 로컬 네트워크=랜카드 없음");
  p.screen_request_answer = true;
  p.trusted = true;
  // A host at .1 makes the probe use .2.
  p.interfaces = std::vector{make_iface("en0", ip(192, 168, 1, 1), ip(255, 255, 255, 0))};
  EXPECT_EQ(format_permission_probe_line(run_permission_probe(p)),
            "시작 권한 확인: 화면 기록=true 손쉬운 사용=true 로컬 네트워크=192.168.1.2:허용");
}

TEST(PermissionProbe, WaitsBeforeAsking) {
  platform::fake::FakePermissions p;
  const auto t0 = std::chrono::steady_clock::now();
  // permission_probe waits the given delay before it asks; the single trust prompt shows it then
  // asked.
  permission_probe(p, 600ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
  EXPECT_EQ(p.trust_prompts.size(), 1u);
}

TEST(PrivacyPane, OpensTheSecurityPaneAnchor) {
  platform::fake::FakePermissions p;
  open_privacy_pane(p, kPaneScreenCapture);
  open_privacy_pane(p, kPaneAccessibility);
  // Each pane maps to its anchor on the security preferences URL, in the order opened.
  EXPECT_EQ(p.opened_urls, (std::vector<std::string>{
                               "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
                               "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));
}
