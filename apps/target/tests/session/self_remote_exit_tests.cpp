// The end of a self-remote session is reported to the (test) gate on a fresh
// connection before the process exits with code 0.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/testing/test_gate_process.h"
#include "lifecycle/exit_routines.h"
#include "lifecycle/options.h"
#include "lifecycle/self_remote_report.h"
#include "session_test_util.h"

using namespace drovane::target;
using namespace drovane::target::testing;
using drovane::testing::TestGateProcess;

namespace {

bool has_session_ended(const std::vector<nlohmann::json>& events, const std::string& key) {
  bool opened = false;
  for (const auto& e : events) {
    if (e.value("ev", "") == "open") opened = true;
    if (e.value("ev", "") != "recv") continue;
    auto m = nlohmann::json::parse(e.value("text", ""), nullptr, false);
    if (opened && m.is_object() && m.value("type", "") == "device_session_ended" && m.value("key", "") == key)
      return true;
  }
  return false;
}

// The app installs the gate report at start-up; this program does the same
// before its first test.
class InstallGateReport : public ::testing::Environment {
 public:
  void SetUp() override { report_self_remote_ends_to_gate(); }
};
const auto* const kInstallGateReport = ::testing::AddGlobalTestEnvironment(new InstallGateReport);

}  // namespace

// "fast" death tests fork without re-running the test body, so the child
// talks to the gate the parent started.
TEST(SelfRemoteExitDeathTest, AgentEndReportsDeviceSessionEndedThenExits0) {
  GTEST_FLAG_SET(death_test_style, "fast");
  DebugLogDir logdir;
  TestGateProcess gate({});
  ::setenv("DROVANE_GATE_CA", gate.ca_pem().c_str(), 1);
  const uint16_t port = gate.port();
  EXPECT_EXIT(
      {
        set_self_remote_context({"127.0.0.1", "654321", port});
        end_session_and_exit();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(gate.wait_for([](const auto& ev) { return has_session_ended(ev, "654321"); }, std::chrono::seconds(10)));
  std::string log = logdir.log();
  const std::string url = "wss://127.0.0.1:" + std::to_string(port);
  auto a = log.find("[main] 세션 종료 → cleanup_service+exit(좀비 스레드 정리)\n");
  auto b = log.find("[main] self-remote 종료 통지 → DeviceSessionEnded(654321) " + url + "\n");
  EXPECT_NE(a, std::string::npos) << log;
  EXPECT_NE(b, std::string::npos) << log;
  EXPECT_LT(a, b);
}

TEST(SelfRemoteExitDeathTest, FailedStartReportsToo) {
  GTEST_FLAG_SET(death_test_style, "fast");
  DebugLogDir logdir;
  TestGateProcess gate({});
  ::setenv("DROVANE_GATE_CA", gate.ca_pem().c_str(), 1);
  const uint16_t port = gate.port();
  EXPECT_EXIT(
      {
        set_self_remote_context({"127.0.0.1", "111222", port});
        exit_after_self_remote_failure();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(gate.wait_for([](const auto& ev) { return has_session_ended(ev, "111222"); }, std::chrono::seconds(10)));
}

TEST(SelfRemoteExitDeathTest, WindowCloseLeavesTheReportToTheServiceHost) {
  GTEST_FLAG_SET(death_test_style, "fast");
  DebugLogDir logdir;
  TestGateProcess gate({});
  ::setenv("DROVANE_GATE_CA", gate.ca_pem().c_str(), 1);
  const uint16_t port = gate.port();
  EXPECT_EXIT(
      {
        set_self_remote_context({"127.0.0.1", "333444", port});
        exit_after_session_end_notice();
      },
      ::testing::ExitedWithCode(0), "");
  // Give a wrongly sent report time to show up, then check none did.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(gate.events("open").empty());
}

// The session engine's end wins and reports to a slow gate; the window's exit
// that comes meanwhile returns at once instead of holding the window's thread
// for the length of the report, and the process ends when the report is done.
TEST(SelfRemoteExitDeathTest, LosingWindowExitReturnsWhileTheReportRuns) {
  GTEST_FLAG_SET(death_test_style, "fast");
  DebugLogDir logdir;
  TestGateProcess gate({.script = {{"handshake_delay", 1.5}}});
  ::setenv("DROVANE_GATE_CA", gate.ca_pem().c_str(), 1);
  const uint16_t port = gate.port();
  const auto returned = logdir.dir() / "window-exit-returned";
  EXPECT_EXIT(
      {
        set_self_remote_context({"127.0.0.1", "777888", port});
        std::thread([] { end_session_and_exit(); }).detach();
        // The report is under way once the gate sees its handshake.
        if (!gate.wait_for([](const auto& ev) {
              for (const auto& e : ev)
                if (e.value("ev", "") == "handshake") return true;
              return false;
            }))
          std::_Exit(3);
        const auto t0 = std::chrono::steady_clock::now();
        exit_after_session_end_notice();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        std::ofstream(returned) << ms;
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // the winner ends the process
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(returned);
  long ms = -1;
  in >> ms;
  EXPECT_GE(ms, 0) << "the window's exit did not return";
  EXPECT_LT(ms, 500);
  // The winner's report went out before the process ended.
  EXPECT_TRUE(gate.wait_for([](const auto& ev) { return has_session_ended(ev, "777888"); }, std::chrono::seconds(10)));
  EXPECT_EQ(logdir.log().find("SessionEnd 송신"), std::string::npos);
}

TEST(SelfRemoteExitDeathTest, FailedStartWithUnreachableGateStillExits0) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DebugLogDir logdir;
  EXPECT_EXIT(
      {
        // Nothing listens on this loopback port: the report fails and is ignored.
        set_self_remote_context({"127.0.0.1", "123456", 1});
        exit_after_self_remote_failure();
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = logdir.log();
  EXPECT_NE(log.find("[main] self-remote 연결 실패 → 종료 통지 후 프로세스 종료\n"), std::string::npos);
  EXPECT_NE(log.find("[main] self-remote 종료 통지 → DeviceSessionEnded(123456) wss://127.0.0.1:1\n"),
            std::string::npos)
      << log;
}
