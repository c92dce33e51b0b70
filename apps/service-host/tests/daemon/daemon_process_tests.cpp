// The real drovane-service --start against the test gate: stopped by a
// signal while registered and during a long wait, ended by a locked login,
// and starting the target app (a recording stand-in) through drovane-open.
#include <csignal>
#include <fstream>
#include <map>

#include "daemon_gate_fixture.h"
#include "drovane/core/gate_messages.h"
#include "drovane/testing/regex.h"
#include "drovane/updater/staging.h"

using namespace drovane::service;
using namespace drovane::service::daemon_test;
using drovane::testing::ChildProcess;
using drovane::testing::spawn_process;

namespace {

class DaemonProcess : public DaemonGate {
 protected:
  ChildProcess start_daemon(std::map<std::string, std::string> env = {}) {
    env["HOME"] = (dir_ / "home").string();
    env["DROVANE_BOOTSTRAP"] = "127.0.0.1";
    env["DROVANE_NO_UPDATE"] = "1";
    env["DROVANE_GATE_CA"] = (dir_ / "ca/ca.pem").string();
    env["DROVANE_FAKE_APP_DIR"] = (dir_ / "app-records").string();
    fs::create_directories(dir_ / "app-records");
    std::vector<std::string> unset{"DROVANE_TARGET_APP", "DROVANE_DEBUG_LOG"};
    for (const auto& [k, v] : env) std::erase(unset, k);
    return spawn_process({DROVANE_SERVICE, "--start"}, env, unset, dir_ / "daemon");
  }

  // Sends SIGTERM and gives how long the daemon took to exit (nothing when it
  // did not within ten seconds) and its exit code.
  std::pair<std::optional<std::chrono::milliseconds>, std::optional<int>> terminate(ChildProcess& p) {
    const auto t0 = std::chrono::steady_clock::now();
    kill(p.pid, SIGTERM);
    auto code = p.wait_exit(10s);
    if (!code) return {std::nullopt, std::nullopt};
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0), code};
  }
};

// Running stand-in apps (named "Drovane", like the app) started for `key`.
int apps_running_for(const std::string& key) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto comm = drovane::testing::read_bytes(e.path() / "comm");
    if (std::string(comm.begin(), comm.end()) != "Drovane\n") continue;
    const auto cmdline = drovane::testing::read_bytes(e.path() / "cmdline");
    if (std::string(cmdline.begin(), cmdline.end()).find(std::string("--key") + '\0' + key + '\0') != std::string::npos)
      ++n;
  }
  return n;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size()) ++n;
  return n;
}

}  // namespace

TEST_F(DaemonProcess, SigtermWhileRegisteredUnregistersAndEndsWithinASecond) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  auto& g = start_gate("127.0.0.1",
                       {{"rules", json::array({kDiscoverHere, rule(type_is("device_register"), {registered()})})}});
  auto d = start_daemon();
  ASSERT_TRUE(gate_got(g, "device_register", 60s)) << d.read_stderr();
  std::this_thread::sleep_for(300ms);  // registered and in the session's wait
  auto [took, code] = terminate(d);
  ASSERT_TRUE(took) << d.read_stderr();
  EXPECT_EQ(code, 0);
  // A stop is seen within half a second and the closing handshake is quick;
  // the margin is for a loaded machine.
  EXPECT_LT(*took, 3000ms);
  EXPECT_TRUE(gate_got(g, "device_unregister", 5s));
  const std::string log = service_log();
  EXPECT_NE(log.find("[daemon] 종료 신호 수신 → 등록 해제 후 종료\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("[daemon] 등록 루프 종료\n[daemon] 데몬 종료\n")) << log;
}

TEST_F(DaemonProcess, SigtermEndsTheDaemonWithinASecondWhileTheGateTakesNoMoreBytes) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  auto& g =
      start_gate("127.0.0.1", {{"rules", json::array({kDiscoverHere, rule(type_is("device_register"),
                                                                          {registered(), {{"flood_pings", true}}})})}});
  auto d = start_daemon();
  ASSERT_TRUE(g.wait_for([&](const std::vector<json>&) { return !g.events("flood_stalled").empty(); }, 60s))
      << d.read_stderr();
  std::this_thread::sleep_for(300ms);
  auto [took, code] = terminate(d);
  ASSERT_TRUE(took) << d.read_stderr();
  EXPECT_EQ(code, 0);
  EXPECT_LT(*took, 1000ms);
  const std::string log = service_log();
  EXPECT_NE(log.find("[daemon] 종료 신호 수신 → 등록 해제 후 종료\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("[daemon] 데몬 종료\n")) << log;
}

TEST_F(DaemonProcess, SigtermDuringTheTenMinuteWaitEndsWithinASecond) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  start_gate("127.0.0.1",
             {{"rules", json::array({kDiscoverHere,
                                     rule(type_is("device_register"),
                                          {send({{"type", "device_limit_exceeded"}, {"count", 3}, {"limit", 3}})})})}});
  auto d = start_daemon();
  ASSERT_TRUE(log_has("등록 한도 초과(3/3대) — 10분 후 재시도", 60s)) << d.read_stderr();
  std::this_thread::sleep_for(1500ms);  // well inside the wait
  auto [took, code] = terminate(d);
  ASSERT_TRUE(took) << d.read_stderr();
  EXPECT_EQ(code, 0);
  EXPECT_LT(*took, 3000ms);  // within one step of a second, with a margin for a loaded machine
  EXPECT_TRUE(service_log().ends_with("[daemon] 등록 루프 종료\n[daemon] 데몬 종료\n")) << service_log();
}

TEST_F(DaemonProcess, LockedLoginRemovesTheCredentialsAndExitsWithZero) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  start_gate(
      "127.0.0.1",
      {{"rules", json::array({kDiscoverHere,
                              rule(type_is("device_register"),
                                   {send({{"type", "login_failed"}, {"reason", "locked_out"}, {"locked", true}})})})}});
  auto d = start_daemon();
  auto code = d.wait_exit(60s);
  ASSERT_EQ(code, std::optional<int>(0)) << d.read_stderr();
  EXPECT_FALSE(fs::exists(creds_path()));
  EXPECT_TRUE(fs::exists(device_id_path()));
  EXPECT_TRUE(service_log().ends_with(
      "[daemon] 로그인 잠금 — 로그아웃: locked_out\n[daemon] 등록 루프 종료\n[daemon] 데몬 종료\n"))
      << service_log();
}

// The gate orders a launch; the stand-in app records how it was started, the
// test lets it quit, and the end of the session reaches the gate on a
// connection of its own.
TEST_F(DaemonProcess, LaunchStartsTheAppAndReportsItsEnd) {
  struct Case {
    const char* name;
    bool by_variable;  // DROVANE_TARGET_APP; otherwise found by bundle id in ~/Applications
    bool debug_log;
  } cases[] = {{"DROVANE_TARGET_APP with DROVANE_DEBUG_LOG", true, true}, {"by bundle id", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gates_.clear();
    fs::remove_all(dir_ / "home");
    fs::remove_all(dir_ / "app-records");
    fs::create_directories(dir_ / "home");
    ASSERT_TRUE(save_creds(kCreds).has_value());
    const std::string key = c.by_variable ? "482913" : "551100";
    auto& g = start_gate(
        "127.0.0.1",
        {{"rules",
          json::array({kDiscoverHere,
                       rule(type_is("device_register"),
                            {registered(),
                             send({{"type", "device_launch"}, {"key", key}, {"slot_no", 2}, {"webrtc", true}})})})}});
    const fs::path bundle =
        make_fake_app(c.by_variable ? dir_ / "elsewhere/Drovane.app" : dir_ / "home/Applications/Drovane.app");
    std::map<std::string, std::string> env;
    if (c.by_variable) env["DROVANE_TARGET_APP"] = bundle.string();
    if (c.debug_log) env["DROVANE_DEBUG_LOG"] = "";
    auto d = start_daemon(env);

    const fs::path record_path = dir_ / "app-records" / (key + ".json");
    ASSERT_TRUE(wait_until([&] { return fs::exists(record_path); }, 60s)) << d.read_stderr();
    const json rec = json::parse(read_text(record_path));
    const std::vector<std::string> want_argv{(bundle / "Contents/MacOS/Drovane").string(),
                                             "--server",
                                             "127.0.0.1",
                                             "--signal-port",
                                             "9443",
                                             "--stun-port",
                                             "9444",
                                             "--key",
                                             key,
                                             "--self-remote",
                                             "--webrtc"};
    EXPECT_EQ(rec.at("argv").get<std::vector<std::string>>(), want_argv);
    EXPECT_EQ(rec.at("comm"), "Drovane");                                           // found by its name, like the app
    EXPECT_EQ(rec.at("fds").get<std::vector<int>>(), (std::vector<int>{0, 1, 2}));  // nothing inherited
    EXPECT_EQ(rec.at("sig_blocked"), "0000000000000000");                           // the daemon blocks SIGTERM/SIGINT
    EXPECT_EQ(rec.at("sig_ignored"), "0000000000000000");                           // and ignores SIGPIPE
    EXPECT_EQ(rec.at("debug_log"), c.debug_log ? json("1") : json(nullptr));

    const std::string opener = DROVANE_OPEN;
    std::string want_cmd = "\"" + opener + "\" \"-W\" \"-n\"";
    if (c.debug_log) want_cmd += " \"--env\" \"DROVANE_DEBUG_LOG=1\"";
    want_cmd += c.by_variable ? " \"" + bundle.string() + "\"" : std::string(" \"-b\" \"kr.co.quillbex.drovane\"");
    want_cmd +=
        " \"--args\" \"--server\" \"127.0.0.1\" \"--signal-port\" \"9443\" \"--stun-port\" \"9444\" \"--key\" \"" +
        key + "\" \"--self-remote\" \"--webrtc\"";
    EXPECT_TRUE(log_has("target 실행(채널 2, webrtc=true): " + want_cmd, 5s)) << service_log();
    EXPECT_NE(service_log().find("[daemon] target 실행 성공 pid="), std::string::npos);

    // The unattended session ends when the app quits.
    std::ofstream(dir_ / "app-records" / (key + ".release")) << "";
    ASSERT_TRUE(gate_got(g, "device_session_ended", 60s)) << service_log();
    int session_conn = -1, ended_conn = -1;
    for (const auto& e : g.events("recv")) {
      const json m = json::parse(e.at("text").get<std::string>());
      if (m.at("type") == "device_register") session_conn = e.at("conn");
      if (m.at("type") == "device_session_ended") {
        ended_conn = e.at("conn");
        EXPECT_EQ(m, (json{{"type", "device_session_ended"}, {"key", key}}));
      }
    }
    EXPECT_NE(ended_conn, session_conn);
    const std::regex ended("\\[daemon\\] target pid=\\d+ 종료\\(exit status: 0\\) → DeviceSessionEnded\\(" + key +
                           "\\)\n");
    EXPECT_TRUE(std::regex_search(service_log(), ended)) << service_log();
    // The session itself goes on.
    EXPECT_TRUE(sent_of(g, "device_unregister").empty());
    auto [took, code] = terminate(d);
    EXPECT_EQ(code, 0) << d.read_stderr();
  }
}

TEST_F(DaemonProcess, AnAppThatCannotBeOpenedStillEndsTheSession) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  auto& g = start_gate(
      "127.0.0.1",
      {{"rules",
        json::array(
            {kDiscoverHere,
             rule(type_is("device_register"),
                  {registered(),
                   send({{"type", "device_launch"}, {"key", "700001"}, {"slot_no", 1}, {"webrtc", false}})})})}});
  auto d = start_daemon({{"DROVANE_TARGET_APP", (dir_ / "missing/Drovane.app").string()}});
  ASSERT_TRUE(gate_got(g, "device_session_ended", 60s)) << service_log();
  EXPECT_NE(service_log().find("종료(exit status: 1) → DeviceSessionEnded(700001)"), std::string::npos)
      << service_log();
  EXPECT_NE(d.read_stderr().find("drovane-open: 앱이 없음: "), std::string::npos) << d.read_stderr();
  terminate(d);
}

// A burst of launches for one key starts one app; a key the app's command
// line cannot carry starts nothing. The refusals' lines stop at their bound
// (ten at once).
TEST_F(DaemonProcess, OneLiveLaunchPerKeyAndBadKeysStartNothing) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  const std::string key = "424242";
  const std::string launch = json{{"type", "device_launch"}, {"key", key}, {"slot_no", 1}, {"webrtc", false}}.dump();
  const std::string long_key(1 << 20, '7');
  auto& g = start_gate(
      "127.0.0.1",
      {{"rules",
        json::array(
            {kDiscoverHere,
             rule(type_is("device_register"),
                  {registered(),
                   send({{"type", "device_launch"}, {"key", long_key}, {"slot_no", 1}, {"webrtc", false}}),
                   send({{"type", "device_launch"}, {"key", "12 34\n"}, {"slot_no", 1}, {"webrtc", false}}),
                   {{"send_raw", launch}, {"repeat", 40}},
                   // Read after every launch: its line marks their end.
                   send({{"type", "wol_request"}, {"target_mac", "00:1A:2B"}, {"broadcast_addr", "127.0.0.1"}})})})}});
  const fs::path bundle = make_fake_app(dir_ / "elsewhere/Drovane.app");
  auto d = start_daemon({{"DROVANE_TARGET_APP", bundle.string()}});
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "app-records" / (key + ".json")); }, 60s)) << d.read_stderr();
  ASSERT_TRUE(log_has("WolRequest 수신 → 매직패킷 00:1A:2B @ 127.0.0.1")) << service_log();
  std::this_thread::sleep_for(1s);  // room for any extra app to show up
  EXPECT_EQ(apps_running_for(key), 1);
  const std::string log = service_log();
  EXPECT_EQ(count_of(log, "[daemon] target 실행 성공 pid="), 1) << log;
  // 2 bad keys, then 8 of the 39 refusals of the running key; the other 31
  // are counted for the next refusal that may be written.
  EXPECT_EQ(count_of(log, "[daemon] target 실행 거부: 키 424242 의 앱이 아직 실행 중\n"), 8) << log;
  EXPECT_EQ(count_of(log, "[daemon] target 실행 거부: 잘못된 키 "), 2) << log;
  EXPECT_EQ(count_of(log, "생략(너무 잦음)"), 0) << log;
  EXPECT_NE(log.find("[daemon] target 실행 거부: 잘못된 키 \"12 34\\n\"\n"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "[daemon] target 실행("), 1) << log;
  EXPECT_LT(log.size(), 8u * 1024) << log.substr(0, 4096);

  // Once the app has quit its key may be launched again.
  std::ofstream(dir_ / "app-records" / (key + ".release")) << "";
  ASSERT_TRUE(gate_got(g, "device_session_ended", 60s)) << service_log();
  terminate(d);
}

// A launch that has to wait for the bundle lock (held by another process: an
// update elsewhere) waits on a thread of its own: the session keeps answering
// the gate's pings meanwhile, and SIGTERM ends the daemon within a second.
TEST_F(DaemonProcess, ALaunchWaitingForTheBundleLockHoldsNothingUp) {
  ASSERT_TRUE(save_creds(kCreds).has_value());
  // This process is the other one; the lock file lies below the daemon's HOME.
  auto lock = drovane::updater::lock_bundles();
  ASSERT_TRUE(lock.across_processes()) << lock.error();
  json actions = json::array(
      {registered(), send({{"type", "device_launch"}, {"key", "515151"}, {"slot_no", 1}, {"webrtc", false}})});
  for (const char* p : {"a", "b", "c"}) {
    actions.push_back({{"sleep", 0.3}});
    actions.push_back({{"ping", p}, {"await_pong", true}});
  }
  auto& g =
      start_gate("127.0.0.1", {{"rules", json::array({kDiscoverHere, rule(type_is("device_register"), actions)})}});
  const fs::path bundle = make_fake_app(dir_ / "elsewhere/Drovane.app");
  auto d = start_daemon({{"DROVANE_TARGET_APP", bundle.string()}});
  ASSERT_TRUE(g.wait_for([&](const std::vector<json>&) { return g.events("got_pong").size() == 3; }, 60s))
      << service_log() << d.read_stderr();
  // The launch is still waiting: nothing was started.
  EXPECT_EQ(service_log().find("[daemon] target 실행("), std::string::npos) << service_log();
  EXPECT_FALSE(fs::exists(dir_ / "app-records/515151.json"));
  auto [took, code] = terminate(d);
  ASSERT_TRUE(took) << service_log() << d.read_stderr();
  EXPECT_EQ(code, 0);
  EXPECT_LT(*took, 1000ms);
  EXPECT_TRUE(gate_got(g, "device_unregister", 5s));
  const std::string log = service_log();
  EXPECT_TRUE(log.ends_with("[daemon] 등록 루프 종료\n[daemon] 데몬 종료\n")) << log;
  EXPECT_EQ(log.find("등록 해제를 마치지 못하고 종료"), std::string::npos) << log;
}
