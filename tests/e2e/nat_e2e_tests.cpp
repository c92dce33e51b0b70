// The native road through real NATs. Each case builds a lab of its own
// (tests/tools/nat-lab): the test gate with its STUN and relay services on a
// public segment, the real Drovane app under Xvfb on a LAN behind one
// router, the test agent behind another (or the same) one, and runs a whole
// session: the path the punch or the relay gives, pictures, input, chat both
// ways, a folder listing and the agent's SessionEnd, after which the app
// exits with 0. Every case prints the path and the time it took to connect.
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drovane/core/native_path.h"
#include "drovane/core/relay.h"
#include "drovane/testing/files.h"
#include "drovane/testing/nat_lab.h"
#include "drovane/testing/regex.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/x_probe.h"
#include "native_session_test.h"

using drovane::testing::NatHost;
using drovane::testing::NatKind;
using drovane::testing::NatLab;
using drovane::testing::NatRouter;
using drovane::testing::read_text;
using drovane::testing::Rgb;
using drovane::testing::TestGateProcess;
using drovane::testing::wait_until;
namespace fs = std::filesystem;
namespace core = drovane::core;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace drovane::testing::e2e;

namespace {

const std::string kKey = "480317";
const std::string kGate = NatLab::kPublicAddress;

// Where the two sides sit: each behind a router of its own, or both on the
// LAN of the target's router (agent_nat empty).
struct Lab {
  NatKind target_nat = NatKind::Cone;
  std::optional<NatKind> agent_nat = NatKind::Cone;
  std::string rate{};  // shapes the target's outside link
};

std::string seconds(Clock::duration d) { return fmt::format("{:.2f} s", std::chrono::duration<double>(d).count()); }

// The value after "NAME=" on a line of its own.
std::string field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("(^|\\n)" + name + "=([^\\n]*)"))) return {};
  return m[2];
}

class NatE2E : public NativeSessionTest {
 protected:
  void SetUp() override { make_folders_and_backdrop("nat"); }
  void TearDown() override {
    app_.kill_now();
    agent_.kill_now();
    gate_.reset();
    lab_.reset();
  }

  // The lab, and the test gate on its public segment with the fixed ports.
  void build(const Lab& lab) {
    std::vector<NatRouter> routers = {{"rt", lab.target_nat, lab.rate}};
    std::vector<NatHost> hosts = {{"target", "rt"}};
    if (lab.agent_nat) {
      routers.push_back({"ra", *lab.agent_nat});
      hosts.push_back({"agent", "ra"});
    } else {
      hosts.push_back({"agent", "rt"});
    }
    lab_ = std::make_unique<NatLab>(routers, hosts);

    TestGateProcess::Options o;
    o.host = kGate;
    o.port = 9443;
    o.extra_args = {"--stun-port", "9444", "--relay-port", "9445"};
    o.prefix = lab_->in(NatLab::kPublicSegment);
    o.script = {
        {"rules", json::array({{{"match", {{"type", "lookup_key_gate"}}},
                                {"actions", json::array({{{"send", {{"type", "key_gate"}, {"server", kGate}}}}})}}})},
        {"rendezvous", {{"resume", "nat"}}}};
    gate_ = std::make_unique<TestGateProcess>(o);
  }

  void start_app() {
    app_started_ = Clock::now();
    NativeSessionTest::start_app(lab_->in("target"), kGate, kKey, gate_->ca_pem());
  }
  void start_agent(const std::vector<std::string>& args) {
    NativeSessionTest::start_agent(lab_->in("agent"), kGate + ":9443", kKey, gate_->ca_pem(), args);
  }

  std::string path_report() const { return read_text(dir_ / "app-tmp" / "drovane_path.txt"); }
  std::string app_out() const { return "app log:\n" + app_log() + "\npath report:\n" + path_report(); }

  // The first line the agent printed that starts with `prefix`.
  std::string agent_line(const std::string& prefix) const {
    std::istringstream in(agent_.read_stdout());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) return line;
    return {};
  }

  // Waits until the app's log holds `what`, noting when the punch began (the
  // path report is written just before) on the way.
  bool app_logged(const std::string& what, std::chrono::milliseconds t = 120s) {
    return wait_until(
        [&] {
          if (!punch_started_ && path_report().find("punch_start_ts=") != std::string::npos)
            punch_started_ = Clock::now();
          if (app_log().find(what) == std::string::npos) return false;
          logged_at_ = Clock::now();
          return true;
        },
        t, 20ms);
  }

  // The target's "connected" line: path label and peer address.
  std::optional<std::pair<std::string, std::string>> connected_line() const {
    std::smatch m;
    const std::string log = app_log();
    if (!std::regex_search(log, m, std::regex("\\[main\\] 연결됨 경로=([a-z]+) 상대=([0-9.:]+)"))) return std::nullopt;
    return std::pair<std::string, std::string>{m[1], m[2]};
  }

  // When the app logged what app_logged() waited for, counted from the
  // gate's pairing of the two sides (just before either starts punching),
  // from the punch's start as the path report showed it (noticed within a
  // poll, so never early) and from the app's start.
  struct Timing {
    Clock::duration since_paired, since_punch, since_start;
  };
  std::optional<Timing> timing() const {
    const auto paired = gate_->events("paired");
    if (paired.empty() || !punch_started_ || !logged_at_) return std::nullopt;
    const Clock::time_point paired_at(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(paired.front().at("t").get<double>())));
    return Timing{*logged_at_ - paired_at, *logged_at_ - *punch_started_, *logged_at_ - app_started_};
  }

  // One line per lab in the test's output: what came of it and when.
  void report(const std::string& lab, const std::string& outcome, const Timing& t) {
    std::printf(
        "[nat-lab] %s: %s %s after the gate paired the two sides (%s after the punch began, %s after the app "
        "started)\n",
        lab.c_str(), outcome.c_str(), seconds(t.since_paired).c_str(), seconds(t.since_punch).c_str(),
        seconds(t.since_start).c_str());
    RecordProperty("outcome", outcome);
    RecordProperty("since_paired_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(t.since_paired).count()));
  }

  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<TestGateProcess> gate_;
  Clock::time_point app_started_;
  std::optional<Clock::time_point> punch_started_, logged_at_;
};

// Which address of the agent the target's path ends at.
enum class Peer {
  Public,     // the agent's public candidate
  Local,      // its local candidate (both behind one router)
  Reflexive,  // neither: the port the agent's NAT gave the target, learnt from the punch
  Relay,      // the target's end of its relay bridge
};

// One whole session per lab, and where the target's path must end.
struct SessionCase {
  const char* name;
  Lab lab;
  Peer peer;
};

const SessionCase kSessionCases[] = {
    // Both mappings serve every destination: each side's punch reaches the
    // other's public address.
    {"ConeCone", {NatKind::Cone, NatKind::Cone}, Peer::Public},
    // The agent's NAT gives the target a port it never saw, and the target's
    // lets in only answers to where it sent: no direct path, the relay.
    {"ConeSymmetric", {NatKind::Cone, NatKind::Symmetric}, Peer::Relay},
    {"SymmetricSymmetric", {NatKind::Symmetric, NatKind::Symmetric}, Peer::Relay},
    // The target's NAT lets the agent's punch in from that unknown port; the
    // target answers it there, and that is the path.
    {"FullConeSymmetric", {NatKind::FullCone, NatKind::Symmetric}, Peer::Reflexive},
    // One router for both: equal public addresses, the LAN carries it.
    {"SameNat", {NatKind::Cone, std::nullopt}, Peer::Local},
};

const char* label_of(Peer p) {
  switch (p) {
    case Peer::Local:
      return "local";
    case Peer::Relay:
      return "relay";
    default:
      return "public";
  }
}

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class NatSession : public NatE2E, public ::testing::WithParamInterface<SessionCase> {};

}  // namespace

TEST_P(NatSession, PathAndSessionAsTheNatsAllow) {
  const SessionCase& c = GetParam();
  build(c.lab);
  const fs::path png = dir_ / "screen.png";
  start_agent({"--frames", "3", "--png", png.string(), "--move", "0.25,0.5", "--chat", "안녕하세요, 상담원입니다",
               "--expect-chat", "hello from the customer", "--list-dir", (dir_ / "listing").string(), "--end", "--hold",
               "5"});
  ASSERT_TRUE(agent_said("CANDIDATES ", 60s)) << agent_out();
  start_app();

  ASSERT_TRUE(app_logged("연결됨 경로=")) << app_out() << agent_out();
  const auto connected = connected_line();
  ASSERT_TRUE(connected) << app_out();
  const auto t = timing();
  ASSERT_TRUE(t) << app_out();
  report(c.name, "path=" + connected->first + ", Connected", *t);
  const std::string label = label_of(c.peer);
  EXPECT_EQ(connected->first, label) << app_out();

  // What each side learnt of itself and was told of the other.
  ASSERT_TRUE(agent_said("PEER ")) << agent_out();
  std::smatch agent_cands;
  const std::string cands_line = agent_line("CANDIDATES ");
  ASSERT_TRUE(std::regex_match(cands_line, agent_cands, std::regex("CANDIDATES public=(\\S+) local=(\\S+)")));
  const std::string report = path_report();
  const std::string target_lan = lab_->address("target"), agent_lan = lab_->address("agent");
  EXPECT_TRUE(field(report, "my_local").starts_with(target_lan + ":")) << report;
  EXPECT_TRUE(field(report, "my_public").starts_with(lab_->address("rt") + ":")) << report;
  EXPECT_EQ(field(report, "peer_public"), agent_cands[1]) << report;
  EXPECT_EQ(field(report, "peer_local"), agent_cands[2]) << report;
  EXPECT_TRUE(std::string(agent_cands[2]).starts_with(agent_lan + ":"));
  const bool same_public = !c.lab.agent_nat;
  EXPECT_EQ(field(report, "same_public_ip"), same_public ? "true → LOCAL-ONLY PUNCH" : "false → PUNCH") << report;

  if (c.peer == Peer::Relay) {
    // The punch ran to its deadline, then the relay's handshake, within its wait.
    EXPECT_NE(report.find("RELAY 폴백 → 원인: hole punch failed: no response after "), std::string::npos) << report;
    EXPECT_TRUE(connected->second.starts_with("127.0.0.1:")) << connected->second;
    EXPECT_NE(app_log().find("릴레이 경유 연결"), std::string::npos);
    EXPECT_GE(t->since_paired, core::kPunchDeadline);
    EXPECT_LE(t->since_punch, core::kPunchDeadline + core::kRelayHandshakeWait);
    EXPECT_TRUE(agent_said("PATH path=relay relayed=true")) << agent_out();
  } else {
    // Straight to the other side, before the punch gave up.
    EXPECT_EQ(report.find("RELAY"), std::string::npos) << report;
    if (c.peer == Peer::Local) {
      EXPECT_EQ(connected->second, agent_cands[2]);
    } else if (c.peer == Peer::Public) {
      EXPECT_EQ(connected->second, agent_cands[1]);
    } else {
      EXPECT_TRUE(connected->second.starts_with(lab_->address("ra") + ":")) << connected->second;
      EXPECT_NE(connected->second, agent_cands[1]);
    }
    EXPECT_LE(t->since_punch, core::kPunchDeadline + drovane::transport::kVerifyWindow + core::kDirectHandshakeWait);
    // The agent's punch reached the target's public candidate.
    EXPECT_TRUE(agent_said("PATH path=" + label + " relayed=false")) << agent_out();
  }

  // Pictures one way, the pointer the other.
  ASSERT_TRUE(agent_said("VIDEO-DONE")) << agent_out();
  ASSERT_TRUE(agent_said("MOVED")) << agent_out();
  EXPECT_TRUE(pointer_reaches(0.25f, 0.5f)) << x_->pointer().first << "," << x_->pointer().second;
  // Chat both ways, then the folder listing.
  ASSERT_TRUE(agent_said("CHAT-ACK 1")) << agent_out();
  ASSERT_TRUE(pointer_over_window());
  x_->type("hello from the customer\n");
  ASSERT_TRUE(agent_said("CHAT-IN hello from the customer")) << agent_out();
  ASSERT_TRUE(agent_said("LIST 3")) << agent_out();

  // SessionEnd from the agent ends the app with 0.
  ASSERT_TRUE(agent_said("END-SENT")) << agent_out();
  EXPECT_EQ(app_.wait_exit(60s), std::optional<int>(0)) << app_out();
  EXPECT_EQ(agent_.wait_exit(60s), std::optional<int>(0)) << agent_out();
  ASSERT_TRUE(agent_said("PNG ")) << agent_out();
  expect_screen_picture(png);
}

INSTANTIATE_TEST_SUITE_P(Labs, NatSession, ::testing::ValuesIn(kSessionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The target's router lets no UDP datagram in, answers included: STUN gets
// no answer, the punch none, and the relay's forwarding is dropped as well.
// There is no UDP road at all, so the start ends with the relay handshake's
// error once the punch deadline and the relay wait have passed, and the
// window stays usable; nothing is connected on either side.
TEST_F(NatE2E, NoIncomingUdpEndsTheStartWithTheRelayError) {
  build({NatKind::DropUdp, NatKind::Cone});
  start_agent({"--frames", "1"});
  ASSERT_TRUE(agent_said("CANDIDATES ", 60s)) << agent_out();
  start_app();

  ASSERT_TRUE(app_logged("연결 실패: ", core::kPunchDeadline + core::kRelayHandshakeWait + 120s))
      << app_out() << agent_out();
  const auto t = timing();
  ASSERT_TRUE(t) << app_out();
  report("DropUdp", "no path, the start failed", *t);
  const std::string log = app_log(), report = path_report();
  EXPECT_NE(log.find("[main] 연결 실패: crypto: relay handshake timeout"), std::string::npos) << log;
  EXPECT_EQ(log.find("연결됨"), std::string::npos) << log;
  // No STUN answer: the public candidate is the local one.
  EXPECT_EQ(field(report, "my_public"), field(report, "my_local")) << report;
  EXPECT_TRUE(field(report, "my_local").starts_with(lab_->address("target") + ":")) << report;
  EXPECT_NE(report.find("RELAY 폴백 → 원인: hole punch failed: no response after "), std::string::npos) << report;
  EXPECT_GE(t->since_paired, core::kPunchDeadline + core::kRelayHandshakeWait);
  EXPECT_LE(t->since_punch, core::kPunchDeadline + core::kRelayHandshakeWait + 5s);

  // The agent's relay wait ends the same way.
  EXPECT_EQ(agent_.wait_exit(60s), std::optional<int>(1)) << agent_out();
  EXPECT_NE(agent_.read_stdout().find("ERROR crypto: relay handshake timeout"), std::string::npos) << agent_out();

  // The window still answers, and closing it ends the app in order.
  auto win = x_->wait_window("Drovane 원격제어", app_.pid, 30s);
  ASSERT_TRUE(win);
  EXPECT_TRUE(x_->ping(*win, 10s));
  x_->send_close(*win);
  EXPECT_EQ(app_.wait_exit(60s), std::optional<int>(0)) << app_out();
}

// A 4 Mbit/s line between the target's router and the public segment, in
// both directions, while the screen changes all over: the session holds,
// the line is full at times (the shaper holds datagrams back), and the
// pictures keep coming, the last one within seconds of being drawn.
TEST_F(NatE2E, RateLimitedLinkKeepsThePicturesComing) {
  build({NatKind::Cone, NatKind::Cone, "4mbit"});
  // A patch of the screen the agent watches, kept out of the noise.
  constexpr int kMarkX = 8, kMarkY = 8, kMarkSize = 48, kCell = 16;
  start_agent({"--frames", "3", "--watch-pixel", "30,30", "--chat", "slow line", "--list-dir",
               (dir_ / "listing").string(), "--expect-chat", "bye", "--end", "--hold", "5"});
  ASSERT_TRUE(agent_said("CANDIDATES ", 60s)) << agent_out();
  start_app();
  ASSERT_TRUE(app_logged("연결됨 경로=")) << app_out() << agent_out();
  const auto connected = connected_line();
  ASSERT_TRUE(connected);
  const auto t = timing();
  ASSERT_TRUE(t) << app_out();
  report("RateLimited (4 Mbit/s)", "path=" + connected->first + ", Connected", *t);
  EXPECT_EQ(connected->first, "public");
  ASSERT_TRUE(agent_said("CHAT-ACK 1")) << agent_out();
  ASSERT_TRUE(agent_said("LIST 3")) << agent_out();

  // The colours the watched patch showed, in the order the agent saw them.
  auto seen = [&] {
    std::vector<Rgb> out;
    std::istringstream in(agent_.read_stdout());
    std::smatch m;
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, m, std::regex("^PIXEL .* rgb=([0-9a-f]{6}) ")))
        out.push_back(Rgb::hex(uint32_t(std::stoul(m[1], nullptr, 16))));
    return out;
  };
  const std::size_t seen_before = seen().size();

  // New noise over the backdrop, up to eight times a second (drawing 4,000
  // cells takes the X server a while), and the patch in the next colour of a
  // list the agent can tell apart.
  const uint32_t marks[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0xFF00FF, 0x00FFFF, 0xFFFF00};
  constexpr int kSteps = 40;
  std::mt19937 noise(47);
  for (int step = 0; step < kSteps; ++step) {
    const auto due = Clock::now() + 125ms;
    for (int y = 0; y < kScreenH; y += kCell)
      for (int x = 0; x < kScreenW; x += kCell)
        if (x >= kMarkX + kMarkSize || y >= kMarkY + kMarkSize)
          x_->fill(backdrop_, x, y, kCell, kCell, noise() & 0xFFFFFF);
    x_->fill(backdrop_, kMarkX, kMarkY, kMarkSize, kMarkSize, marks[step % std::size(marks)]);
    std::this_thread::sleep_until(due);
  }
  // The last colour arrives within seconds of being drawn.
  const uint32_t last = marks[(kSteps - 1) % std::size(marks)];
  EXPECT_TRUE(wait_until(
      [&] {
        auto s = seen();
        return !s.empty() && near(s.back(), last);
      },
      10s, 50ms))
      << agent_out();
  const std::size_t changes = seen().size() - seen_before;
  EXPECT_GE(changes, std::size_t(kSteps / 3)) << agent_out();

  // The shaper had to hold datagrams back: the line was the limit.
  const std::string shaper = lab_->run("rt", {"/usr/sbin/tc", "-s", "qdisc", "show", "dev", "wan"});
  std::printf("[nat-lab] RateLimited: %zu colour changes seen for %d drawn; the target's outgoing shaper:\n%s\n",
              changes, kSteps, shaper.c_str());
  std::smatch over;
  ASSERT_TRUE(std::regex_search(shaper, over, std::regex("overlimits ([0-9]+)"))) << shaper;
  EXPECT_GT(std::stoll(over[1]), 0) << shaper;

  ASSERT_TRUE(pointer_over_window());
  x_->type("bye\n");
  ASSERT_TRUE(agent_said("END-SENT")) << agent_out();
  EXPECT_EQ(app_.wait_exit(60s), std::optional<int>(0)) << app_out();
  EXPECT_EQ(agent_.wait_exit(60s), std::optional<int>(0)) << agent_out();
}
