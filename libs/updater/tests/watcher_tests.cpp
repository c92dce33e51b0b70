// The update watcher's turns, its waits and the restart flags.
#include <cstdlib>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/updater/watcher.h"
#include "fixtures/update_fixtures.h"

using namespace drovane::updater;
using namespace drovane::updater::testing;
using namespace std::chrono_literals;

namespace {

using CheckResult = std::expected<UpdateOutcome, std::string>;

// Bundles the three process flags; view hands them to the watcher and to the relaunch code as
// UpdateFlags.
struct Flags {
  drovane::base::ProcessFlag stop, pending, restart;
  UpdateFlags view() { return {stop, pending, restart}; }
};

// A world whose checks, target-app looks and waits follow a script; the
// watcher is stopped at the wait after the script's last check.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The watcher is switched off whenever this variable is set, even to an empty value, so it is
    // cleared for each test.
    unsetenv("DROVANE_NO_UPDATE");
    // The watcher clears the staging folder below HOME at its start.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    installed_ = install_bundles(dir_ / "Applications", "target v1", "service v1");
  }

  // Builds a staged update by hand, without a check: two bundles under stage_dir/apps with the
  // given executables and their matching hashes. staged_ gives each stage its own folder.
  StagedUpdate stage(std::string_view target_exe, std::string_view service_exe) {
    StagedUpdate s;
    s.version = "2.0.0";
    s.stage_dir = dir_ / ("stage-" + std::to_string(staged_++));
    s.new_target_app = make_bundle(s.stage_dir / "apps", "Drovane.app", "Drovane", target_exe);
    s.new_service_app = make_bundle(s.stage_dir / "apps", "Drovane Service.app", "drovane-service", service_exe);
    s.target_sha256 = sha_of(target_exe);
    s.service_sha256 = sha_of(service_exe);
    return s;
  }

  // installed_app counts its calls and reports nothing when package_installed_ is false.
  // target_running pops scripted answers and reports false once they run out. check pops the next
  // scripted result, so the script must hold one result for each check the watcher makes. wait
  // records the seconds it is given and asks to stop once the script is empty or the stop flag is
  // set.
  WatcherWorld world() {
    WatcherWorld w;
    w.installed_app = [this]() -> std::optional<UpdateTargets> {
      ++installed_calls_;
      if (!package_installed_) return std::nullopt;
      return UpdateTargets{installed_.service_app, installed_.target_app};
    };
    w.target_running = [this] {
      if (running_.empty()) return false;
      bool r = running_.front();
      running_.pop_front();
      return r;
    };
    w.check = [this](const UpdateTargets&) -> CheckResult {
      ++checks_;
      CheckResult r = checks_script_.front();
      checks_script_.pop_front();
      return r;
    };
    w.wait = [this](std::uint64_t s) {
      waits_.push_back(s);
      return checks_script_.empty() || flags_.stop.is_set();
    };
    return w;
  }

  TempDir dir_{"watcher"};
  Installed installed_;
  Flags flags_;
  bool package_installed_ = true;
  int installed_calls_ = 0;
  int checks_ = 0;
  int staged_ = 0;
  std::deque<CheckResult> checks_script_;
  std::deque<bool> running_;
  std::vector<std::uint64_t> waits_;
};

}  // namespace

TEST_F(WatcherTest, WaitsTwoMinutesThenSixHoursOrThirtyMinutesAfterAFailure) {
  checks_script_ = {std::unexpected(std::string("망가짐")), UpToDate{}, InstalledNewer{}};
  LogCapture log;
  run_update_watcher(flags_.view(), world());
  // Trace: wait 120, the check fails, wait 1800, UpToDate, wait 21600, InstalledNewer, then the
  // last wait of 21600 returns true because the script is empty.
  EXPECT_EQ(waits_, (std::vector<std::uint64_t>{120, 1800, 21600, 21600}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[update] 자동 업데이트 감시 시작",
                                                   "[update] 확인 실패: 망가짐 — 30분 뒤 다시"}));
  EXPECT_FALSE(flags_.restart.is_set());
}

// A copy that was not installed by the package logs one line and returns without waiting or
// checking.
TEST_F(WatcherTest, ACopyThatIsNotPackageInstalledNeverChecks) {
  package_installed_ = false;
  checks_script_ = {UpToDate{}};
  LogCapture log;
  run_update_watcher(flags_.view(), world());
  EXPECT_EQ(checks_, 0);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[update] pkg로 /Applications에 설치한 앱이 아님 — 자동 업데이트 안 함"}));
}

TEST_F(WatcherTest, SwitchedOffEvenByAnEmptyValue) {
  setenv("DROVANE_NO_UPDATE", "", 1);
  checks_script_ = {UpToDate{}};
  LogCapture log;
  run_update_watcher(flags_.view(), world());
  unsetenv("DROVANE_NO_UPDATE");
  // The watcher did not even ask for the installed app, and it logged nothing.
  EXPECT_EQ(installed_calls_, 0);
  EXPECT_EQ(checks_, 0);
  EXPECT_TRUE(log.lines().empty());
}

// Leftover Contents.new and Contents.old folders are removed at start, while the live Contents
// folder is kept.
TEST_F(WatcherTest, ClearsLeftoversAtStart) {
  fs::create_directories(installed_.target_app / "Contents.new/MacOS");
  fs::create_directories(installed_.service_app / "Contents.old/MacOS");
  checks_script_ = {UpToDate{}};
  run_update_watcher(flags_.view(), world());
  EXPECT_FALSE(fs::exists(installed_.target_app / "Contents.new"));
  EXPECT_FALSE(fs::exists(installed_.service_app / "Contents.old"));
  EXPECT_TRUE(fs::exists(installed_.service_app / "Contents/MacOS/drovane-service"));
}

TEST_F(WatcherTest, AStagedUpdateWaitsForTheTargetAppToQuit) {
  checks_script_ = {stage("target v2", "service v1"), UpToDate{}};
  running_ = {true, true, false};
  LogCapture log;
  run_update_watcher(flags_.view(), world());
  // Trace: wait 120, then the staged check; the target is running, so wait 30; still running, so
  // wait 30; it has quit, so the swap happens. Then wait 21600, UpToDate, and a final wait 21600
  // that stops.
  EXPECT_EQ(waits_, (std::vector<std::uint64_t>{120, 30, 30, 21600, 21600}));
  EXPECT_EQ(read_text(installed_.target_app / "Contents/MacOS/Drovane"), "target v2");
  EXPECT_EQ(log.lines().back(), "[update] 2.0.0 교체 완료(설정 앱 바뀜=false)");
  EXPECT_FALSE(flags_.restart.is_set());
  EXPECT_EQ(checks_, 2);  // the daemon keeps running: the watcher checked again
}

// A changed service executable sets restart and stop, so the watcher ends after its one check
// without a further wait. running_ is empty, so the target never counts as running.
TEST_F(WatcherTest, ReplacingItsOwnExecutableAsksForTheRestart) {
  checks_script_ = {stage("target v2", "service v2"), UpToDate{}};
  LogCapture log;
  run_update_watcher(flags_.view(), world());
  EXPECT_EQ(log.lines().back(), "[update] 2.0.0 교체 완료(설정 앱 바뀜=true)");
  EXPECT_TRUE(flags_.restart.is_set());
  EXPECT_TRUE(flags_.stop.is_set());
  EXPECT_EQ(waits_, (std::vector<std::uint64_t>{120}));
  EXPECT_EQ(checks_, 1);
}

TEST_F(WatcherTest, AFailedSwapWaitsSixHours) {
  StagedUpdate s = stage("target v2", "service v2");
  // The wrong service hash makes the pre-swap check refuse the swap. The target bundle also stays
  // at v1, and the next wait is the six-hour one.
  s.service_sha256 = sha_of("something else");
  checks_script_ = {s, UpToDate{}};
  LogCapture log;
  run_update_watcher(flags_.view(), world());
  EXPECT_EQ(waits_, (std::vector<std::uint64_t>{120, 21600, 21600}));
  ASSERT_GE(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "[update] 교체 실패: " + installed_.service_app.string() +
                                " 교체 직전 확인 실패: 실행 파일 지문이 목록과 다름");
  EXPECT_EQ(read_text(installed_.target_app / "Contents/MacOS/Drovane"), "target v1");
}

TEST_F(WatcherTest, AStopWhileTheTargetAppRunsEndsWithoutSwapping) {
  checks_script_ = {stage("target v2", "service v2")};
  running_ = {true};
  WatcherWorld w = world();
  w.wait = [this](std::uint64_t s) {
    waits_.push_back(s);
    // Stops only on the 30-second wait, so the swap that was waiting for the target to quit never
    // happens.
    return s == 30;  // stopped during the first look-again wait
  };
  run_update_watcher(flags_.view(), w);
  EXPECT_EQ(waits_, (std::vector<std::uint64_t>{120, 30}));
  EXPECT_EQ(read_text(installed_.target_app / "Contents/MacOS/Drovane"), "target v1");
}

// With an update already pending, the first UpToDate makes the watcher set restart and stop,
// clearing pending. The next wait therefore returns true, and the second scripted UpToDate is
// never used.
TEST_F(WatcherTest, NothingToDoRestartsAPendingUpdate) {
  flags_.pending.set();
  checks_script_ = {UpToDate{}, UpToDate{}};
  LogCapture log;
  WatcherWorld w = world();
  w.wait = [this](std::uint64_t s) {
    waits_.push_back(s);
    return flags_.stop.is_set() || checks_script_.empty();
  };
  run_update_watcher(flags_.view(), w);
  EXPECT_EQ(waits_, (std::vector<std::uint64_t>{120, 21600}));
  EXPECT_FALSE(flags_.pending.is_set());
  EXPECT_TRUE(flags_.restart.is_set());
  EXPECT_TRUE(flags_.stop.is_set());
  EXPECT_EQ(log.lines().back(), "[update] 연결 종료 → 새 설정 앱으로 다시 뜸");
}

// Restart, which also sets stop, happens only when an update is pending and the target app is not
// running; pending is cleared only then.
TEST(Relaunch, Table) {
  struct Case {
    bool pending, running;
    bool restart;
  };
  for (const Case& c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.pending << c.running);
    Flags f;
    if (c.pending) f.pending.set();
    relaunch_if_update_pending(f.view(), [&] { return c.running; });
    EXPECT_EQ(f.restart.is_set(), c.restart);
    EXPECT_EQ(f.stop.is_set(), c.restart);
    EXPECT_EQ(f.pending.is_set(), c.pending && !c.restart);  // left set while the app runs
  }
}

// Eight threads race on one pending mark for 20 rounds. A single log line and a cleared mark each
// time show that exactly one thread takes it.
TEST(Relaunch, OneOfManyWaitThreadsTakesThePendingMark) {
  for (int round = 0; round < 20; ++round) {
    Flags f;
    f.pending.set();
    LogCapture log;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        relaunch_if_update_pending(f.view(), [] { return false; });
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[update] 연결 종료 → 새 설정 앱으로 다시 뜸"}));
    EXPECT_TRUE(f.restart.is_set());
    EXPECT_FALSE(f.pending.is_set());
  }
}

// Each counted second lasts one tick here, so 5 seconds at 10 ms take at least 50 ms. The function
// returns false after a full wait and true when stop cuts it short.
TEST(WaitSecsOrStop, CountsSecondsAndStopsEarly) {
  drovane::base::ProcessFlag stop;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_secs_or_stop(stop, 5, 10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.set();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_secs_or_stop(stop, 100'000, 10ms));  // 1000 s unless the stop cuts it short
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  stopper.join();
  // With stop already set and zero seconds to wait, the call still reports the stop.
  EXPECT_TRUE(wait_secs_or_stop(stop, 0, 10ms));
}
