// The daemon against the test gate on loopback addresses (own network
// namespace: the gates listen on the fixed port 9443 of 127.0.0.1 and
// 127.0.0.2). The loop and the session run in-process on short times; the
// signal, locked-login and launch paths run the real drovane-service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "daemon/device_session.h"
#include "daemon/wake_on_lan.h"
#include "daemon_gate_fixture.h"
#include "drovane/base/socket.h"
#include "drovane/core/errors.h"
#include "drovane/testing/regex.h"
#include "drovane/testing/socket_buffers.h"
#include "drovane/updater/staging.h"

using namespace drovane::service;
using namespace drovane::service::daemon_test;
using drovane::core::CoreError;
using drovane::core::CoreErrorKind;
using drovane::testing::kGatePort;
using drovane::testing::run_on_strand;
using drovane::testing::shrink_socket_buffers_to_port;
using drovane::testing::ShrunkBuffers;
namespace base = drovane::base;

namespace {

std::expected<std::string, CoreError> discover(std::vector<std::string> gates, std::string cached,
                                               std::vector<std::string> exclude,
                                               std::chrono::milliseconds limit = 5000ms) {
  return run_on_strand(discover_gate(std::move(gates), std::move(cached), std::move(exclude), limit));
}

std::expected<void, CoreError> session(const std::string& gate, const DaemonConfig& config = fast_config()) {
  DeviceSessionArgs a{gate,         "wss://" + gate + ":9443", kCreds.login_id, kCreds.password,
                      kCreds.alias, kCreds.device_id,          std::nullopt,    std::nullopt,
                      std::nullopt};
  DaemonLines lines(config.times);
  return run_on_strand(run_device_session(std::move(a), config, lines));
}

// A UDP socket bound to addr:port that collects datagrams.
struct UdpSink {
  int fd = -1;
  UdpSink(const char* addr, uint16_t port) {
    fd = drovane::base::open_datagram_socket(AF_INET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~UdpSink() {
    if (fd >= 0) close(fd);
  }
  std::optional<std::vector<uint8_t>> take(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }
};

std::vector<uint8_t> expected_packet(const MacAddress& mac) {
  const auto p = magic_packet(mac);
  return std::vector<uint8_t>(p.begin(), p.end());
}

}  // namespace

// ---- discovery ----

TEST_F(DaemonGate, DiscoveryAnswersOfOneGate) {
  struct Case {
    const char* name;
    json actions;
    std::vector<std::string> exclude;
    std::optional<std::string> host;  // the result, or nothing for an error
    CoreErrorKind kind;
    std::string error_text;
  } cases[] = {
      {"assigned",
       json::array({send({{"type", "gate_assigned"}, {"server_domain", "127.0.0.2"}})}),
       {},
       "127.0.0.2",
       {},
       ""},
      {"unavailable: the gate itself",
       json::array({send({{"type", "gate_unavailable"}, {"reason", "busy"}})}),
       {},
       "127.0.0.1",
       {},
       ""},
      {"error without exclude",
       json::array({send({{"type", "error"}, {"reason", "no_gate"}})}),
       {},
       std::nullopt,
       CoreErrorKind::Rejected,
       "no_gate"},
      {"error with exclude: the gate itself",
       json::array({send({{"type", "error"}, {"reason", "no_gate"}})}),
       {"127.0.0.9"},
       "127.0.0.1",
       {},
       ""},
      {"a name that is no host name",
       json::array({send({{"type", "gate_assigned"}, {"server_domain", "a/b\nc"}})}),
       {},
       std::nullopt,
       CoreErrorKind::Signaling,
       "배정 게이트 이름이 잘못됨: \"a/b\\nc\""},
      {"silence", json::array(), {}, std::nullopt, CoreErrorKind::Signaling, "discover timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gates_.clear();
    auto& g = start_gate("127.0.0.1", {{"rules", json::array({rule(type_is("discover_gate"), c.actions)})}});
    auto r = discover({"127.0.0.1"}, "", c.exclude, 3000ms);
    if (c.host) {
      ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
      EXPECT_EQ(*r, *c.host);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().text, c.error_text);
    }
    auto asked = sent_of(g, "discover_gate");
    ASSERT_EQ(asked.size(), 1u);
    // An empty list is left out of the message.
    const json want =
        c.exclude.empty() ? json{{"type", "discover_gate"}} : json{{"type", "discover_gate"}, {"exclude", c.exclude}};
    EXPECT_EQ(asked[0], want);
  }
}

TEST_F(DaemonGate, DiscoveryWalksOnToTheCachedGate) {
  // Nothing listens on 127.0.0.1: the cached gate answers.
  auto& g2 =
      start_gate("127.0.0.2",
                 {{"rules", json::array({rule(type_is("discover_gate"),
                                              {send({{"type", "gate_assigned"}, {"server_domain", "127.0.0.2"}})})})}});
  auto r = discover({"127.0.0.1"}, "127.0.0.2", {});
  ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
  EXPECT_EQ(*r, "127.0.0.2");
  EXPECT_EQ(sent_of(g2, "discover_gate").size(), 1u);

  // All hosts fail: the last Signaling error.
  gates_.clear();
  trust_ca_only();
  auto none = discover({"127.0.0.1"}, "127.0.0.2", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, CoreErrorKind::Signaling);
  EXPECT_TRUE(none.error().text.starts_with("ws connect: 127.0.0.2:9443")) << none.error().text;
  auto empty = discover({}, "", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, "물어볼 진입점이 없음");
}

TEST_F(DaemonGate, DiscoveryAsksACachedBootstrapGateOnceAndStopsAtRefusal) {
  auto& g1 = start_gate("127.0.0.1", {{"rules", json::array()}});
  auto& g2 = start_gate(
      "127.0.0.2",
      {{"rules", json::array({rule(type_is("discover_gate"), {send({{"type", "error"}, {"reason", "x"}})})})}});
  auto r = discover({"127.0.0.1"}, "127.0.0.1", {}, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "discover timeout");
  EXPECT_EQ(g1.events("open").size(), 1u);

  // A refusal (not a connection fault) ends the walk: 127.0.0.1 is not asked.
  auto refused = discover({"127.0.0.2", "127.0.0.1"}, "", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CoreErrorKind::Rejected);
  EXPECT_EQ(g1.events("open").size(), 1u);
  EXPECT_EQ(sent_of(g2, "discover_gate").size(), 1u);
}

// ---- registration loop ----

TEST_F(DaemonGate, LoopRegistersAtTheAssignedGateAndCachesIt) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  start_gate("127.0.0.1",
             {{"rules", json::array({rule(type_is("discover_gate"),
                                          {send({{"type", "gate_assigned"}, {"server_domain", "127.0.0.2"}})})})}});
  auto& g2 = start_gate("127.0.0.2", {{"rules", json::array({rule(type_is("device_register"), {registered()})})}});
  start_loop();
  ASSERT_TRUE(gate_got(g2, "device_register")) << service_log();
  EXPECT_EQ(sent_of(g2, "device_register")[0], (json{{"type", "device_register"},
                                                     {"login_id", "user01"},
                                                     {"password", "pw-1"},
                                                     {"alias", "거실 맥"},
                                                     {"device_id", "dev-0001"},
                                                     {"mac", nullptr},
                                                     {"local_ip", nullptr},
                                                     {"subnet_key", nullptr}}));
  auto stored = load_creds();
  ASSERT_TRUE(stored.has_value() && *stored);
  EXPECT_EQ((*stored)->gate, "127.0.0.2");
  // Heartbeats flow while registered.
  ASSERT_TRUE(gate_got(g2, "device_heartbeat"));
  stop_loop();
  EXPECT_TRUE(gate_got(g2, "device_unregister", 5s));
  const std::string log = service_log();
  for (const char* line : {"[daemon] 디스커버리: 배정 게이트  → 127.0.0.2 (creds 갱신)\n",
                           "[daemon] 등록 시도 user01 alias=거실 맥 → wss://127.0.0.2:9443\n",
                           "[daemon] net 정보 mac=None ip=None subnet=None\n", "[daemon] 등록 루프 종료\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(DaemonGate, LoopAvoidsTheGateWhoseSessionBroke) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  auto& g1 = start_gate(
      "127.0.0.1", {{"rules", json::array({rule({{"type", "discover_gate"}, {"exclude", nullptr}},
                                                {send({{"type", "gate_assigned"}, {"server_domain", "127.0.0.2"}})}),
                                           rule({{"type", "discover_gate"}, {"exclude", {"127.0.0.2"}}},
                                                {send({{"type", "error"}, {"reason", "no_other_gate"}})}),
                                           rule(type_is("device_register"), {registered()})})}});
  start_gate(
      "127.0.0.2",
      {{"rules", json::array({rule(type_is("device_register"), {{{"close", {{"code", 1000}, {"reason", ""}}}}})})}});
  start_loop();
  ASSERT_TRUE(gate_got(g1, "device_register")) << service_log();
  EXPECT_TRUE(log_has("등록 실패: signaling: ws closed. 1초 후 재시도"));
  EXPECT_TRUE(log_has("디스커버리: [\"127.0.0.2\"] 제외하고 127.0.0.1 배정"));
  EXPECT_TRUE(log_has("디스커버리: 배정 게이트 127.0.0.2 → 127.0.0.1 (creds 갱신)"));
  EXPECT_EQ((*load_creds())->gate, "127.0.0.1");
}

TEST_F(DaemonGate, BackoffDoublesToSixtyOnInjectedSeconds) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  trust_ca_only();  // no gate anywhere: every session fails at once
  const auto t0 = std::chrono::steady_clock::now();
  start_loop();
  const std::regex fail(R"(\[daemon\] 등록 실패: signaling: ws connect: [^\n]*\. (\d+)초 후 재시도\n)");
  std::vector<int> waits;
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string log = service_log();
        waits.clear();
        for (std::sregex_iterator it(log.begin(), log.end(), fail), end; it != end; ++it)
          waits.push_back(std::stoi((*it)[1]));
        return waits.size() >= 9;
      },
      60s))
      << service_log();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  stop_loop();
  EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 9), (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // The waits really happened: eight of them (1+2+...+60+60 steps of 20 ms)
  // lie before the ninth line.
  EXPECT_GE(elapsed, (1 + 2 + 4 + 8 + 16 + 32 + 60 + 60) * 20ms);
  EXPECT_TRUE(
      log_has("디스커버리 모두 실패(signaling: ws connect: 127.0.0.1:9443: Connection refused) → 127.0.0.1 "
              "로 등록 시도"));
}

TEST_F(DaemonGate, ALongFailedSessionResetsTheBackoff) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  const json discover_rule = rule(type_is("discover_gate"), {send({{"type", "gate_unavailable"}, {"reason", ""}})});
  const json breaks = rule(type_is("device_register"), {{{"close", {{"code", 1000}, {"reason", ""}}}}});
  // A long session here is one of 6 s. Connections: 1 discovery, 2 a
  // refused registration (far shorter), 3, 4 the same, 5, 6 a session that
  // lives about 8 s before the gate hangs and the silence rule ends it.
  const json lives_then_hangs = rule(type_is("device_register"), {registered(),
                                                                  {{"sleep", 2.5}},
                                                                  send({{"type", "notice"}}),
                                                                  {{"sleep", 2.5}},
                                                                  send({{"type", "notice"}}),
                                                                  {{"sleep", 2.5}},
                                                                  send({{"type", "notice"}}),
                                                                  {{"freeze", true}}});
  start_gate("127.0.0.1", {{"rules", json::array({discover_rule, lives_then_hangs})},
                           {"connections",
                            {{"2", {{"rules", json::array({discover_rule, breaks})}}},
                             {"4", {{"rules", json::array({discover_rule, breaks})}}}}}});
  DaemonConfig config = fast_config();
  config.times.long_session = 6s;
  start_loop(config);
  ASSERT_TRUE(log_has("등록 실패: signaling: 게이트 무응답 45초 — 연결이 끊긴 것으로 봄. 1초 후 재시도"))
      << service_log();
  const std::string log = service_log();
  const auto first = log.find("[daemon] 등록 실패: signaling: ws closed. 1초 후 재시도\n");
  const auto second = log.find("[daemon] 등록 실패: signaling: ws closed. 2초 후 재시도\n");
  const auto silent = log.find("[daemon] 등록 실패: signaling: 게이트 무응답 45초");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, silent);
}

// A session whose writes can no longer go out (the gate stopped reading and
// floods pings) ends as a failed send does: the loop reconnects after 2 s,
// without back-off, and does not avoid that gate.
TEST_F(DaemonGate, LoopReconnectsAfterTwoSecondsWhenTheGateStopsTakingWrites) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  auto& g = start_gate(
      "127.0.0.1",
      {{"rules", json::array({rule(type_is("discover_gate"), {send({{"type", "gate_unavailable"}, {"reason", ""}})}),
                              {{"match", type_is("device_register")},
                               {"actions", {registered(), {{"flood_pings", true}}}},
                               {"times", 1}},
                              rule(type_is("device_register"), {registered()})})}});
  // Periods long enough that a loaded machine's pauses in reading the flood
  // never look like a silent gate.
  DaemonConfig config = fast_config();
  config.times.heartbeat = 3s;
  config.times.silence_check = 2s;
  config.times.silence_limit = 6s;
  start_loop(config);
  ASSERT_TRUE(g.wait_for([&](const std::vector<json>&) { return sent_of(g, "device_register").size() >= 2; }, 180s))
      << service_log();
  const std::string log = service_log();
  EXPECT_NE(log.find("[daemon] WSS 종료 — 2초 후 재연결\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("등록 실패"), std::string::npos) << log;
  const auto asked = sent_of(g, "discover_gate");
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[1], (json{{"type", "discover_gate"}}));
}

TEST_F(DaemonGate, DeviceLimitWaitsTenMinutesUntilStopped) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  start_gate(
      "127.0.0.1",
      {{"rules", json::array({rule(type_is("discover_gate"), {send({{"type", "gate_unavailable"}, {"reason", ""}})}),
                              rule(type_is("device_register"),
                                   {send({{"type", "device_limit_exceeded"}, {"count", 3}, {"limit", 3}})})})}});
  DaemonConfig c = fast_config();
  c.times.second = 1s;  // 600 real seconds unless the stop cuts it short
  start_loop(c);
  ASSERT_TRUE(log_has("등록 한도 초과(3/3대) — 10분 후 재시도")) << service_log();
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  base::stop_requested.set();
  ASSERT_TRUE(loop_ended_by_itself(10s));
  // Within one step of a second; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);
  EXPECT_TRUE(service_log().ends_with("[daemon] 등록 루프 종료\n")) << service_log();
}

TEST_F(DaemonGate, MissingCredentialsWaitAndRetry) {
  trust_ca_only();
  start_loop();
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string log = service_log();
        size_t n = 0;
        for (size_t p = 0;
             (p = log.find("저장된 자격 없음 — 설정창에서 설치 필요. 30초 후 재시도", p)) != std::string::npos; ++p)
          ++n;
        return n >= 2;
      },
      30s));
  // A record whose login id is empty counts as none as well.
  ASSERT_TRUE(save_creds({"", "p", "a", "d", "", ""}).has_value());
  stop_loop();
  EXPECT_EQ(service_log().find("등록 시도"), std::string::npos);
}

TEST_F(DaemonGate, LockedLoginDeletesTheCredentialsAndEndsTheLoop) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  start_gate(
      "127.0.0.1",
      {{"rules", json::array({rule(type_is("discover_gate"), {send({{"type", "gate_unavailable"}, {"reason", ""}})}),
                              rule(type_is("device_register"),
                                   {send({{"type", "login_failed"}, {"reason", "잠긴 계정"}, {"locked", true}})})})}});
  start_loop();
  ASSERT_TRUE(loop_ended_by_itself()) << service_log();
  EXPECT_FALSE(fs::exists(creds_path()));
  EXPECT_TRUE(fs::exists(device_id_path()));
  const std::string log = service_log();
  EXPECT_NE(log.find("[daemon] 로그인 잠금 — 로그아웃: 잠긴 계정\n[daemon] 등록 루프 종료\n"), std::string::npos)
      << log;
}

// ---- device session ----

TEST_F(DaemonGate, RegistrationAnswers) {
  struct Case {
    const char* name;
    json actions;
    CoreErrorKind kind;
    std::string text;
    uint32_t count = 0, limit = 0;
  } cases[] = {
      {"locked", {send({{"type", "login_failed"}, {"reason", "r1"}, {"locked", true}})}, CoreErrorKind::Locked, "r1"},
      {"wrong password",
       {send({{"type", "login_failed"}, {"reason", "r2"}, {"locked", false}})},
       CoreErrorKind::Rejected,
       "r2"},
      {"error", {send({{"type", "error"}, {"reason", "r3"}})}, CoreErrorKind::Rejected, "r3"},
      {"device limit",
       {send({{"type", "device_limit_exceeded"}, {"count", 4}, {"limit", 3}})},
       CoreErrorKind::DeviceLimit,
       "",
       4,
       3},
      {"closed first",
       {send({{"type", "device_list_result"}, {"devices", json::array()}}),
        {{"close", {{"code", 1000}, {"reason", ""}}}}},
       CoreErrorKind::Signaling,
       "ws closed"},
      {"no answer",
       {send({{"type", "unknown_kind"}}), {{"send_raw", "not json"}}},
       CoreErrorKind::Signaling,
       "device_register timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gates_.clear();
    start_gate("127.0.0.1", {{"rules", json::array({rule(type_is("device_register"), c.actions)})}});
    DaemonConfig config = fast_config();
    const bool silent = c.text == "device_register timeout";
    if (silent) config.times.register_answer = 1000ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = session("127.0.0.1", config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(r.error().count, c.count);
    EXPECT_EQ(r.error().limit, c.limit);
    if (silent) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
    }
  }
}

TEST_F(DaemonGate, HungGateEndsTheSessionAfterTheSilenceLimit) {
  // The gate answers pings for a while (heartbeats and pings flow), then
  // hangs: it no longer reads, so pings go unanswered.
  auto& g =
      start_gate("127.0.0.1", {{"rules", json::array({rule(type_is("device_register"),
                                                           {registered(), {{"sleep", 2.0}}, {{"freeze", true}}})})}});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = session("127.0.0.1");
  const auto lasted = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Signaling);
  EXPECT_EQ(r.error().text, "게이트 무응답 45초 — 연결이 끊긴 것으로 봄");
  // Frozen at 2 s, the last pong at most one ping period (0.5 s) before:
  // the limit (1.5 s) counts from there.
  EXPECT_GE(lasted, 2000ms - 500ms + 1500ms);
  ASSERT_FALSE(g.events("frozen").empty());
  auto pings = g.events("ping");
  ASSERT_FALSE(pings.empty());
  for (const auto& p : pings) EXPECT_EQ(p.at("hex"), "");
  EXPECT_FALSE(sent_of(g, "device_heartbeat").empty());
}

TEST_F(DaemonGate, AWriteStalledByAGateThatStopsReadingEndsTheSessionAtFortyFiveSecondsAsAFailedSend) {
  // Its pings keep the daemon's reader busy until the pongs, unread, fill
  // the connection; from then on every write of the daemon stalls. On the
  // real times (15 s ping period) the stalled write gives up exactly when the
  // gate has been silent for 45 s, and ends the session as any send that
  // fails: with success, not with the silence error.
  //
  // The daemon's buffers are shrunk to the least before the flood begins:
  // its reader then stalls after a few kilobytes of pongs, and its side stops
  // taking bytes when it stops taking messages. With the megabytes loopback
  // buffers grow to, a sanitizer build on a busy machine went on working
  // through a backlog of the gate's pings for a minute after its side had
  // stopped taking bytes.
  const fs::path go_ahead = dir_ / "flood";
  auto& g = start_gate(
      "127.0.0.1",
      {{"rules", json::array({rule(type_is("device_register"),
                                   {registered(), {{"wait_file", go_ahead.string()}}, {{"flood_pings", true}}})})}});
  DaemonConfig config;
  ASSERT_EQ(config.times.silence_limit, 45s);
  std::atomic<bool> shrunk = false;
  std::thread shrinker([&] {
    shrunk = wait_until([] { return shrink_socket_buffers_to_port(kGatePort, ShrunkBuffers::SendAndReceive) > 0; }, 60s,
                        5ms);
    std::ofstream(go_ahead) << "go\n";
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = session("127.0.0.1", config);
  const auto end = std::chrono::steady_clock::now();
  shrinker.join();
  ASSERT_TRUE(shrunk);
  EXPECT_TRUE(r.has_value()) << fmt::format("{}", r.error());
  EXPECT_GE(end - t0, 45s);
  // The gate sees (on the same monotonic clock) when the daemon's side last
  // took bytes (its last stop: either side may be held up for a while on a
  // busy machine); the daemon may still take the few frames it had received
  // before, and its last item counts. So: 45 s after the end of the flood,
  // give or take some seconds, and never sooner.
  const auto stopped = g.events("reads_stopped");
  ASSERT_FALSE(stopped.empty());
  const std::chrono::duration<double> last_read(stopped.back().at("at").get<double>());
  const auto silent_for = end.time_since_epoch() - std::chrono::duration_cast<std::chrono::nanoseconds>(last_read);
  EXPECT_GE(silent_for, 44s);
  EXPECT_LE(silent_for, 70s);
}

TEST_F(DaemonGate, SessionAnswersGatePingsAndEndsCleanly) {
  auto& g = start_gate(
      "127.0.0.1",
      {{"rules",
        json::array({rule(
            type_is("device_register"),
            {registered(), {{"ping", "pp"}}, {{"sleep", 0.3}}, {{"close", {{"code", 1000}, {"reason", "bye"}}}}})})}});
  auto r = session("127.0.0.1");
  EXPECT_TRUE(r.has_value()) << fmt::format("{}", r.error());
  auto pongs = g.events("pong");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].at("hex"), "7070");
  EXPECT_TRUE(sent_of(g, "device_unregister").empty());
}

TEST_F(DaemonGate, StopUnregistersTheDevice) {
  auto& g = start_gate("127.0.0.1", {{"rules", json::array({rule(type_is("device_register"), {registered()})})}});
  std::thread stopper([&] {
    gate_got(g, "device_register");
    std::this_thread::sleep_for(200ms);
    base::stop_requested.set();
  });
  auto r = session("127.0.0.1");
  stopper.join();
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(gate_got(g, "device_unregister", 5s));
  // The unregistration is the last thing said, then a closing handshake.
  EXPECT_TRUE(g.wait_for(
      [&](const std::vector<json>& ev) {
        for (const auto& e : ev)
          if (e.value("ev", "") == "closed" && e.value("code", 0) == 1000) return true;
        return false;
      },
      5s));
}

// Lines a gate can make at will stop at their bound, each kind on its own;
// the next line of a kind that may be written again is preceded by the count
// of what was left out.
TEST_F(DaemonGate, RepeatedLinesOfOneKindAreBoundedInRate) {
  UdpSink p7("127.0.0.1", 7), p9("127.0.0.1", 9);
  const json refused = {{"type", "device_launch"}, {"key", "bad key\n"}, {"slot_no", 1}, {"webrtc", false}};
  const json wol = {{"type", "wol_request"}, {"target_mac", "00-1A-2B-3C-4D-5E"}, {"broadcast_addr", "127.0.0.1"}};
  json actions = json::array({registered()});
  for (int i = 0; i < 15; ++i) {
    actions.push_back(send(refused));
    actions.push_back(send(wol));
  }
  actions.push_back({{"sleep", 3.5}});
  actions.push_back(send(refused));
  actions.push_back(send(wol));
  actions.push_back({{"sleep", 0.5}});
  actions.push_back({{"close", {{"code", 1000}, {"reason", ""}}}});
  start_gate("127.0.0.1", {{"rules", json::array({rule(type_is("device_register"), actions)})}});
  DaemonConfig config = fast_config();
  // Long enough that the burst of 30 messages is read within it on a loaded
  // machine; the gate's pause then earns one more line of each kind.
  config.times.repeated_line_every = 3s;
  testing::internal::CaptureStdout();
  auto r = session("127.0.0.1", config);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.has_value()) << fmt::format("{}", r.error());
  const std::string log = service_log();
  const std::string refusal = "[daemon] target 실행 거부: 잘못된 키 \"bad key\\n\"\n";
  const std::string request = "[daemon] WolRequest 수신 → 매직패킷 00-1A-2B-3C-4D-5E @ 127.0.0.1\n";
  const std::string gap = "[daemon] 같은 종류 줄 5개 생략(너무 잦음)\n";
  // Ten of each, then (once the period has passed) the count and one more.
  std::string want;
  for (int i = 0; i < 10; ++i) want += refusal + request;
  want += gap + refusal + gap + request;
  EXPECT_EQ(log, want);
  // The console shows the packets of the Wake-on-LAN lines written, the
  // packets themselves all went out.
  std::string console;
  for (int i = 0; i < 11; ++i) console += "[wol] 매직패킷 송신 → 127.0.0.1 (mac 00-1A-2B-3C-4D-5E)\n";
  EXPECT_EQ(out, console);
  for (UdpSink* port : {&p7, &p9}) {
    int packets = 0;
    while (port->take(200ms)) ++packets;
    EXPECT_EQ(packets, 16);
  }
}

// A launch that cannot have the bundle lock within its wait (a holder stuck
// with it) starts the current version without its update check, on its own
// thread: the session went on meanwhile.
TEST_F(DaemonGate, ALaunchThatCannotHaveTheBundleLockStartsWithoutItsCheck) {
  unsetenv("DROVANE_NO_UPDATE");
  const fs::path records = dir_ / "app-records";
  fs::create_directories(records);
  setenv("DROVANE_FAKE_APP_DIR", records.c_str(), 1);
  setenv("DROVANE_TARGET_APP", make_fake_app(dir_ / "elsewhere/Drovane.app").c_str(), 1);
  const std::string key = "626262";
  auto& g = start_gate(
      "127.0.0.1",
      {{"rules", json::array({rule(type_is("device_register"),
                                   {registered(),
                                    send({{"type", "device_launch"}, {"key", key}, {"slot_no", 3}, {"webrtc", false}}),
                                    {{"ping", "p"}, {"await_pong", true}},
                                    {{"sleep", 1.5}},
                                    {{"ping", "q"}, {"await_pong", true}},
                                    {{"sleep", 1.5}},
                                    {{"close", {{"code", 1000}, {"reason", ""}}}}})})}});
  DaemonConfig config = fast_config();
  config.launch.opener = DROVANE_OPEN;
  config.launch.lock_wait = 1s;
  std::optional<drovane::updater::BundleLock> held = drovane::updater::lock_bundles();  // stuck with it
  const auto t0 = std::chrono::steady_clock::now();
  auto r = session("127.0.0.1", config);
  EXPECT_TRUE(r.has_value()) << fmt::format("{}", r.error());
  // The pings were answered while the launch waited.
  EXPECT_EQ(g.events("got_pong").size(), 2u);
  const fs::path record = records / (key + ".json");
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, 30s)) << service_log();
  held.reset();
  const std::string log = service_log();
  const auto skipped = log.find("[update] 접속 직전 확인 건너뜀: 업데이트 잠금을 1초 안에 잡지 못함\n");
  ASSERT_NE(skipped, std::string::npos) << log;
  EXPECT_LT(skipped, log.find("[daemon] target 실행(채널 3, webrtc=false): "));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  // The app's end is reported as ever; the launch's thread ends with it.
  std::ofstream(records / (key + ".release")) << "";
  ASSERT_TRUE(gate_got(g, "device_session_ended", 60s)) << service_log();
  EXPECT_TRUE(std::regex_search(service_log(), std::regex("\\[daemon\\] target pid=\\d+ 종료\\(exit status: 0\\) → "
                                                          "DeviceSessionEnded\\(626262\\)\n")))
      << service_log();
  unsetenv("DROVANE_TARGET_APP");
  unsetenv("DROVANE_FAKE_APP_DIR");
}

// ---- Wake-on-LAN ----

TEST_F(DaemonGate, WolRequestSendsTheMagicPacketToPorts7And9) {
  UdpSink p7("127.0.0.1", 7), p9("127.0.0.1", 9);
  ASSERT_GE(p7.fd, 0);
  ASSERT_GE(p9.fd, 0);
  start_gate(
      "127.0.0.1",
      {{"rules",
        json::array({rule(
            type_is("device_register"),
            {registered(),
             send({{"type", "wol_request"}, {"target_mac", "00-1A-2B-3C-4D-5E"}, {"broadcast_addr", "127.0.0.1"}}),
             {{"sleep", 0.5}},
             {{"close", {{"code", 1000}, {"reason", ""}}}}})})}});
  testing::internal::CaptureStdout();
  auto r = session("127.0.0.1");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.has_value());
  const auto want = expected_packet({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  EXPECT_EQ(p7.take(5s), want);
  EXPECT_EQ(p9.take(5s), want);
  EXPECT_EQ(out, "[wol] 매직패킷 송신 → 127.0.0.1 (mac 00-1A-2B-3C-4D-5E)\n");
  EXPECT_NE(service_log().find("[daemon] WolRequest 수신 → 매직패킷 00-1A-2B-3C-4D-5E @ 127.0.0.1\n"),
            std::string::npos);
}

TEST_F(DaemonGate, WolEmptyAddressBroadcastsOnlyHere) {
  // This namespace has only loopback: route the limited broadcast to it so
  // the packet stays inside and can be received.
  ASSERT_EQ(std::system("/usr/sbin/ip route replace 255.255.255.255 dev lo"), 0);
  UdpSink p7("0.0.0.0", 7), p9("0.0.0.0", 9);
  ASSERT_GE(p7.fd, 0);
  ASSERT_GE(p9.fd, 0);
  testing::internal::CaptureStdout();
  wol_request("001a2b3c4d5e", "");
  const std::string out = testing::internal::GetCapturedStdout();
  const auto want = expected_packet({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  EXPECT_EQ(p7.take(5s), want);
  EXPECT_EQ(p9.take(5s), want);
  EXPECT_EQ(out, "[wol] 매직패킷 송신 → 255.255.255.255 (mac 001a2b3c4d5e)\n");
  EXPECT_NE(service_log().find("[daemon] WolRequest 수신 → 매직패킷 001a2b3c4d5e @ \n"), std::string::npos);
}

TEST_F(DaemonGate, WolRefusesBadAddressesAndMacs) {
  UdpSink p9("127.0.0.1", 9);
  ASSERT_GE(p9.fd, 0);
  struct Case {
    const char* mac;
    const char* addr;
    const char* err;
    const char* out;
  } cases[] = {
      {"00:1A:2B", "127.0.0.1", "[wol] 잘못된 MAC: 00:1A:2B\n", ""},
      // No packet went out: no success line.
      {"00:1A:2B:3C:4D:5E", "localhost",
       "[wol] send_to localhost:7 실패: IPv4 주소가 아님\n[wol] send_to localhost:9 실패: IPv4 주소가 아님\n", ""},
      {"00:1A:2B:3C:4D:5E", "127.0.0.1:9",
       "[wol] send_to 127.0.0.1:9:7 실패: IPv4 주소가 아님\n[wol] send_to 127.0.0.1:9:9 실패: IPv4 주소가 아님\n", ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    wol_request(c.mac, c.addr);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // The service log's entry goes to standard error first.
    EXPECT_EQ(err, fmt::format("[daemon] WolRequest 수신 → 매직패킷 {} @ {}\n{}", c.mac, c.addr, c.err));
    EXPECT_EQ(out, c.out) << c.mac << " @ " << c.addr;
  }
  EXPECT_EQ(p9.take(300ms), std::nullopt);
}

TEST_F(DaemonGate, HugeTextsFromTheGateReachTheLogAndConsoleCut) {
  const std::string huge_mac(3 << 20, 'A');
  start_gate(
      "127.0.0.1",
      {{"rules",
        json::array({rule(type_is("device_register"),
                          {registered(),
                           send({{"type", "wol_request"}, {"target_mac", huge_mac}, {"broadcast_addr", "127.0.0.1"}}),
                           {{"sleep", 0.5}},
                           {{"close", {{"code", 1000}, {"reason", ""}}}}})})}});
  // Taking in and parsing 3 MiB is slow under the sanitizers: no silence
  // rule meanwhile.
  DaemonConfig config = fast_config();
  config.times.silence_limit = 60s;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  auto r = session("127.0.0.1", config);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.has_value()) << fmt::format("{}", r.error());
  const std::string log = service_log();
  EXPECT_LT(log.size(), 1024u) << log.substr(0, 2048);
  EXPECT_LT(err.size(), 2048u);
  const std::string cut = std::string(256, 'A') + "…(+3145472 bytes)";
  EXPECT_NE(log.find("[daemon] WolRequest 수신 → 매직패킷 " + cut + " @ 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_NE(err.find("[wol] 잘못된 MAC: " + cut + "\n"), std::string::npos) << err.substr(0, 2048);
  EXPECT_EQ(out, "");
}
