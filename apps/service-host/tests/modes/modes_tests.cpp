// The command line's modes, and the real drovane-service program in the modes
// that need no gate.
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "drovane/testing/files.h"
#include "drovane/testing/x_probe.h"
#include "host/manual_update.h"
#include "host/modes.h"

using namespace drovane::service;
using drovane::testing::read_text;
using drovane::testing::spawn_process;
using drovane::testing::wait_until;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The table pins choose_mode's rules: no arguments gives Settings, and --start anywhere wins over
// --update-now, in either order. --update-now alone gives UpdateNow, and the argument after the
// first --update-now becomes the address. That holds even when it is empty or "-v", but not for
// "--verbose". Matching is exact: "--Start", "--start=1" and "start" fall back to Settings.
TEST(Modes, ChoiceTable) {
  using M = ServiceMode;
  struct Case {
    std::vector<std::string> args;
    ModeChoice want;
  } cases[] = {
      {{"/x/drovane-service"}, {M::Settings, std::nullopt}},
      {{"/x/drovane-service", "--start"}, {M::Daemon, std::nullopt}},
      {{"/x/drovane-service", "--update-now", "--start"}, {M::Daemon, std::nullopt}},
      {{"/x/drovane-service", "--start", "--update-now"}, {M::Daemon, std::nullopt}},
      {{"/x/drovane-service", "--update-now"}, {M::UpdateNow, std::nullopt}},
      {{"/x/drovane-service", "--update-now", "https://u.example/x"}, {M::UpdateNow, "https://u.example/x"}},
      {{"/x/drovane-service", "--update-now", "--verbose"}, {M::UpdateNow, std::nullopt}},
      {{"/x/drovane-service", "--update-now", "-v"}, {M::UpdateNow, "-v"}},
      {{"/x/drovane-service", "--update-now", "a", "--update-now", "b"}, {M::UpdateNow, "a"}},
      {{"/x/drovane-service", "--update-now", ""}, {M::UpdateNow, ""}},
      {{"/x/drovane-service", "--Start"}, {M::Settings, std::nullopt}},
      {{"/x/drovane-service", "--start=1"}, {M::Settings, std::nullopt}},
      {{"/x/drovane-service", "start"}, {M::Settings, std::nullopt}},
      {{"/x/drovane-service", "--help"}, {M::Settings, std::nullopt}},
      {{"--start"}, {M::Daemon, std::nullopt}},  // the program path is examined too
      {{}, {M::Settings, std::nullopt}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Each argument is wrapped in brackets for the failure text, so an empty argument shows as
    // "[]" and stays distinct from a missing one.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(choose_mode(c.args), c.want) << shown;
  }
}

namespace {

// Runs the built drovane-service with HOME set to a private folder, so the service log lands in a
// known place under dir_.
class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    fs::create_directories(dir_ / "home");
  }
  drovane::testing::ChildProcess run(std::vector<std::string> args) {
    args.insert(args.begin(), DROVANE_SERVICE);
    // The program path comes first, so the spawned argument list matches what choose_mode sees,
    // element 0 included.
    return spawn_process(args, {{"HOME", (dir_ / "home").string()}}, {"DROVANE_BOOTSTRAP", "DROVANE_TARGET_APP"},
                         dir_ / "out");
  }
  // The daemon test polls this file to learn when the daemon has started.
  std::string service_log() const { return read_text(dir_ / "home/Library/Logs/Drovane/drovane-service.log"); }
  drovane::testing::TempFolder folder_{"drovane-service"};
  fs::path dir_;
};

}  // namespace

// Without and with an address, --update-now refuses to run here: exit code 1 and kNotInstalledText
// plus a newline on standard output.
TEST_F(ServiceProgram, ManualUpdateOutsideAnInstalledBundleIsRefused) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--update-now"}, std::vector<std::string>{"--update-now", "http://127.0.0.1:1/"}}) {
    auto p = run(args);
    auto code = p.wait_exit(60s);
    // ASSERT rather than EXPECT: if the process did not exit within 60 s, its output is not worth
    // comparing.
    ASSERT_EQ(code, std::optional<int>(1));
    EXPECT_EQ(p.read_stdout(), std::string(kNotInstalledText) + "\n");
  }
}

// The daemon takes SIGTERM and SIGINT as the stop request: it ends in order
// with exit code 0 and says so in the service log.
TEST_F(ServiceProgram, DaemonStopsInOrderOnTerminationSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    // A fresh home for each signal, so the previous run's log can neither satisfy the start wait
    // nor the ends_with check.
    fs::remove_all(dir_ / "home");
    fs::create_directories(dir_ / "home");
    auto p = run({"--start"});
    // The signal is sent only once the start line is in the log, so it reaches a daemon that got
    // that far.
    ASSERT_TRUE(wait_until([&] { return service_log().find("[daemon] 데몬 시작 pid=") != std::string::npos; }, 60s))
        << p.read_stderr();
    const pid_t pid = p.pid;
    ASSERT_EQ(kill(pid, sig), 0);
    auto code = p.wait_exit(30s);
    ASSERT_EQ(code, std::optional<int>(0)) << "signal " << sig << "\n" << p.read_stderr();
    const std::string log = service_log();
    // The start line must carry this process's pid and version 1.0.2, which ties the log to this
    // run.
    EXPECT_NE(log.find("[daemon] 데몬 시작 pid=" + std::to_string(pid) + " 버전=1.0.2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[daemon] 종료 신호 수신 → 등록 해제 후 종료\n"), std::string::npos) << log;
    // ends_with proves the stop line is the last thing logged.
    EXPECT_TRUE(log.ends_with("[daemon] 데몬 종료\n")) << log;
    // The daemon writes nothing to standard output; its lines go to the log
    // and standard error.
    EXPECT_EQ(p.read_stdout(), "");
    EXPECT_NE(p.read_stderr().find("[daemon] 데몬 종료\n"), std::string::npos);
  }
}
