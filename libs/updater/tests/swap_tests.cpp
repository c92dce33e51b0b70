// Swapping the staged Contents folders in, rolling back, recovering from a
// swap that was cut off, and the locks that order the processes touching the
// bundles.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/updater/bundle.h"
#include "drovane/updater/install.h"
#include "drovane/updater/staging.h"
#include "fixtures/update_fixtures.h"

using namespace drovane::updater;
using namespace drovane::updater::testing;
using namespace std::chrono_literals;

namespace {

std::string exe_of_target(const fs::path& app) { return read_text(app / "Contents/MacOS/Drovane"); }
std::string exe_of_service(const fs::path& app) { return read_text(app / "Contents/MacOS/drovane-service"); }

// Leftover names next to the live Contents.
std::vector<std::string> leftovers(const Installed& in) {
  std::vector<std::string> out;
  for (const fs::path* app : {&in.target_app, &in.service_app})
    for (const char* n : {"Contents.old", "Contents.new"})
      if (fs::exists(fs::symlink_status(*app / n))) out.push_back((*app / n).string());
  return out;
}

// A forked child that takes something (a lock, a mark, a stage) and keeps it
// until released or killed: another process, as far as the locks can tell.
class HoldingChild {
 public:
  // `body` runs in the child and calls `park` once what it holds is in place.
  explicit HoldingChild(const std::function<void(const std::function<void()>& park)>& body) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      body([&] {
        char c = 'x';
        (void)!::write(ready[1], &c, 1);
        while (::read(release[0], &c, 1) > 0) {
        }
      });
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c;
    parked_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~HoldingChild() { release(); }
  bool parked() const { return parked_; }
  // Lets the child end and waits for it.
  void release() {
    if (release_ >= 0) ::close(std::exchange(release_, -1));
    if (pid_ > 0) {
      int st;
      ::waitpid(std::exchange(pid_, -1), &st, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool parked_ = false;
};

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock files and the staging folder lie below HOME.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    setenv("HOME", (dir_ / "home").c_str(), 1);
    installed_ = install_bundles(dir_ / "Applications", "target v1", "service v1");
  }
  void TearDown() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
  }

  // A staged update as fetch_and_verify_update leaves it.
  StagedUpdate stage(std::string_view target_exe, std::string_view service_exe, const fs::path& where) {
    StagedUpdate s;
    s.version = "2.0.0";
    s.stage_dir = where / "stage-1-0";
    const fs::path apps = s.stage_dir / "apps";
    s.new_target_app = make_bundle(apps, "Drovane.app", "Drovane", target_exe);
    s.new_service_app = make_bundle(apps, "Drovane Service.app", "drovane-service", service_exe);
    s.target_sha256 = sha_of(target_exe);
    s.service_sha256 = sha_of(service_exe);
    return s;
  }
  StagedUpdate stage(std::string_view target_exe, std::string_view service_exe) {
    return stage(target_exe, service_exe, dir_ / "staging");
  }
  // A stage in the real staging folder, held as the check holds it.
  StagedUpdate held_stage(std::string_view target_exe, std::string_view service_exe) {
    const fs::path staging = staging_dir();
    auto hold = make_held_stage(staging / "stage-1-0");
    EXPECT_TRUE(hold.has_value());
    StagedUpdate s = stage(target_exe, service_exe, staging);
    if (hold) s.hold = *hold;
    return s;
  }
  fs::path staging_dir() const { return dir_ / "home/Library/Caches/Drovane/update"; }
  UpdateTargets targets() const { return {installed_.service_app, installed_.target_app}; }

  TempDir dir_{"swap"};
  Installed installed_;
  std::optional<std::string> saved_home_;
};

// The step at which a forked swap kills itself, and where it says which.
int g_kill_at = 0;
int g_step_fd = -1;
void kill_at_step(std::string_view step) {
  static int seen = 0;
  if (++seen != g_kill_at) return;
  (void)!::write(g_step_fd, step.data(), step.size());
  ::kill(::getpid(), SIGKILL);
}

}  // namespace

TEST_F(SwapTest, SwapsBothBundlesAndTellsWhetherTheServiceChanged) {
  struct Case {
    std::string target, service;
    bool service_changed;
  };
  for (const Case& c : {Case{"target v2", "service v2", true}, Case{"target v3", "service v2", false}}) {
    SCOPED_TRACE(c.target);
    const StagedUpdate s = stage(c.target, c.service);
    auto r = swap_app_contents(targets(), s);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.service_changed);
    EXPECT_EQ(exe_of_target(installed_.target_app), c.target);
    EXPECT_EQ(exe_of_service(installed_.service_app), c.service);
    EXPECT_TRUE(verify_bundle_seal(installed_.target_app, "Drovane").has_value());
    EXPECT_TRUE(verify_bundle_seal(installed_.service_app, "drovane-service").has_value());
    EXPECT_TRUE(leftovers(installed_).empty());
    EXPECT_FALSE(fs::exists(s.stage_dir));
  }
}

TEST_F(SwapTest, OnlyAStagedUpdateSwaps) {
  for (const UpdateOutcome& o : {UpdateOutcome{UpToDate{}}, UpdateOutcome{InstalledNewer{}}}) {
    auto r = swap_app_contents(targets(), o);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(exe_of_target(installed_.target_app), "target v1");
}

TEST_F(SwapTest, AServiceExecutableThatCannotBeReadCountsAsChanged) {
  fs::remove(installed_.service_app / "Contents/MacOS/drovane-service");
  auto r = swap_app_contents(targets(), stage("target v2", "service v1"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
}

TEST_F(SwapTest, AFailureOnTheSecondBundleRestoresTheFirst) {
  struct Case {
    std::string name;
    void (*spoil)(const StagedUpdate&);
    std::string error_tail;
  };
  const Case cases[] = {
      {"staged executable changed after the check",
       [](const StagedUpdate& s) { write_file(s.new_service_app / "Contents/MacOS/drovane-service", "evil", 0755); },
       " 교체 직전 확인 실패: 실행 파일 지문이 목록과 다름"},
      {"file slipped into the staged bundle",
       [](const StagedUpdate& s) { write_file(s.new_service_app / "Contents/MacOS/helper", "evil", 0755); },
       " 교체 직전 확인 실패: 봉인에 없는 파일: MacOS/helper"},
      {"staged Contents gone", [](const StagedUpdate& s) { fs::remove_all(s.new_service_app / "Contents"); },
       " 복사 실패(앱 소유자가 이 사용자가 아닐 수 있음): *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StagedUpdate s = stage("target v2", "service v2");
    c.spoil(s);
    auto r = swap_app_contents(targets(), s);
    ASSERT_FALSE(r.has_value());
    const std::string head = installed_.service_app.string();
    EXPECT_EQ(r.error().rfind(head, 0), 0u) << r.error();
    std::string tail = c.error_tail;
    if (tail.back() == '*') {
      tail.pop_back();
      EXPECT_EQ(r.error().substr(head.size(), tail.size()), tail) << r.error();
    } else {
      EXPECT_EQ(r.error().substr(head.size()), tail);
    }
    // The target app had already been swapped: it is back at v1, whole.
    EXPECT_EQ(exe_of_target(installed_.target_app), "target v1");
    EXPECT_EQ(exe_of_service(installed_.service_app), "service v1");
    EXPECT_TRUE(verify_bundle_seal(installed_.target_app, "Drovane").has_value());
    EXPECT_TRUE(verify_bundle_seal(installed_.service_app, "drovane-service").has_value());
    EXPECT_TRUE(leftovers(installed_).empty());
    EXPECT_FALSE(fs::exists(s.stage_dir));
  }
}

TEST_F(SwapTest, ACrashBetweenTheRenamesIsRecoveredAtTheNextStart) {
  // The target app was cut off after "Contents → Contents.old" and before
  // "Contents.new → Contents"; the service host was never reached.
  const StagedUpdate s = stage("target v2", "service v2");
  fs::rename(s.new_target_app / "Contents", installed_.target_app / "Contents.new");
  fs::rename(installed_.target_app / "Contents", installed_.target_app / "Contents.old");
  ASSERT_FALSE(fs::exists(installed_.target_app / "Contents"));

  const fs::path staging = staging_dir();
  write_file(staging / "stage-99-0/Drovane-mac-update.zip", "left over");

  LogCapture log;
  clean_update_leftovers(targets());

  EXPECT_EQ(exe_of_target(installed_.target_app), "target v1");
  EXPECT_TRUE(verify_bundle_seal(installed_.target_app, "Drovane").has_value());
  EXPECT_EQ(exe_of_service(installed_.service_app), "service v1");
  EXPECT_TRUE(leftovers(installed_).empty());
  EXPECT_FALSE(fs::exists(staging));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "[update] " + installed_.target_app.string() + ": 교체가 중간에 끊긴 흔적 → 이전 Contents를 되돌림");
}

TEST_F(SwapTest, ASwapOverACutOffSwapStartsFromThePreviousContents) {
  fs::rename(installed_.service_app / "Contents", installed_.service_app / "Contents.old");
  fs::create_directories(installed_.service_app / "Contents.new/MacOS");
  auto r = swap_app_contents(targets(), stage("target v2", "service v2"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(exe_of_service(installed_.service_app), "service v2");
  EXPECT_TRUE(leftovers(installed_).empty());
}

TEST_F(SwapTest, AStageOnAnotherFileSystemIsCopied) {
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system for the stage";
  char tmpl[] = "/dev/shm/drovane-stage-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path other(tmpl);
  const StagedUpdate s = stage("target v2", "service v2", other);
  auto r = swap_app_contents(targets(), s);
  fs::remove_all(other);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(exe_of_target(installed_.target_app), "target v2");
  EXPECT_EQ(fs::read_symlink(installed_.target_app / "Contents/Resources/current.txt"), "strings.txt");
  EXPECT_TRUE(verify_bundle_seal(installed_.service_app, "drovane-service").has_value());
  EXPECT_TRUE(leftovers(installed_).empty());
}

TEST_F(SwapTest, TheBundleLockOfAnotherProcessHoldsASwapBack) {
  const StagedUpdate s = stage("target v2", "service v2");
  HoldingChild other([](const std::function<void()>& park) {
    auto lock = lock_bundles();
    if (lock.across_processes()) park();
  });
  ASSERT_TRUE(other.parked());
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    auto r = swap_app_contents(targets(), s);
    EXPECT_TRUE(r.has_value()) << r.error();
    done = true;
  });
  // A swap takes milliseconds; held off by the other process, nothing moves.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(exe_of_target(installed_.target_app), "target v1");
  EXPECT_TRUE(leftovers(installed_).empty());
  other.release();
  swapper.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(exe_of_target(installed_.target_app), "target v2");
}

TEST_F(SwapTest, ThreadsOfOneProcessTakeTurnsAndMayTakeTheLockAgain) {
  int inside = 0;  // deliberately not atomic: only the lock orders it
  bool always_across = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto outer = lock_bundles();
        auto inner = lock_bundles();  // a holder calling swap or clean-up
        always_across = always_across && outer.across_processes() && inner.across_processes();
        ++inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(inside, 100);
  EXPECT_TRUE(always_across);
  // Released by all: another process takes it at once.
  HoldingChild other([](const std::function<void()>& park) {
    auto lock = lock_bundles();
    park();
  });
  EXPECT_TRUE(other.parked());
}

// A lock with a time limit gives up when another process (or another thread
// of this one) keeps the lock past it, and takes it once it is free.
TEST_F(SwapTest, ALockWithATimeLimitGivesUpOnAHolder) {
  {
    HoldingChild other([](const std::function<void()>& park) {
      auto lock = lock_bundles();
      if (lock.across_processes()) park();
    });
    ASSERT_TRUE(other.parked());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock_bundles_within(300ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    other.release();
    auto got = lock_bundles_within(5s);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->across_processes());
  }
  // A thread of this process holding it: the wait is for the thread.
  auto held = lock_bundles();
  std::optional<bool> got_it;
  std::thread([&] { got_it = lock_bundles_within(200ms).has_value(); }).join();
  EXPECT_EQ(got_it, std::optional<bool>(false));
  // The holder itself takes it again at once, as with lock_bundles.
  auto again = lock_bundles_within(0ms);
  EXPECT_TRUE(again.has_value());
}

TEST_F(SwapTest, ACleanUpLeavesAStageAnotherProcessHolds) {
  const fs::path staging = staging_dir();
  const fs::path theirs = staging / "stage-7-0";
  HoldingChild other([&](const std::function<void()>& park) {
    auto lock = lock_bundles();
    auto hold = make_held_stage(theirs);
    write_file(theirs / "apps/Drovane.app/Contents/MacOS/Drovane", "staged");
    lock.unlock();
    if (hold) park();
  });
  ASSERT_TRUE(other.parked());
  write_file(staging / "stage-8-0/Drovane-mac-update.zip", "left by a process that is gone");
  EXPECT_TRUE(stage_held(theirs));
  clean_update_leftovers(targets());
  EXPECT_EQ(tree_of(staging), (std::vector<std::string>{
                                  "stage-7-0", "stage-7-0/.held", "stage-7-0/apps", "stage-7-0/apps/Drovane.app",
                                  "stage-7-0/apps/Drovane.app/Contents", "stage-7-0/apps/Drovane.app/Contents/MacOS",
                                  "stage-7-0/apps/Drovane.app/Contents/MacOS/Drovane"}));
  // Its holder gone, the stage is a leftover like any other.
  other.release();
  EXPECT_FALSE(stage_held(theirs));
  clean_update_leftovers(targets());
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(SwapTest, ALaunchMarkIsSeenByOtherProcesses) {
  EXPECT_FALSE(launch_marked());
  {
    HoldingChild launcher([](const std::function<void()>& park) {
      TargetLaunchMark first;
      TargetLaunchMark second;
      second.end();
      park();
    });
    ASSERT_TRUE(launcher.parked());
    // Looks at the same time never take each other for a launch.
    std::vector<std::thread> lookers;
    std::atomic<int> seen{0};
    for (int i = 0; i < 4; ++i)
      lookers.emplace_back([&] {
        for (int j = 0; j < 50; ++j) seen += launch_marked() ? 1 : 0;
      });
    for (auto& t : lookers) t.join();
    EXPECT_EQ(seen.load(), 200);
    launcher.release();
  }
  EXPECT_FALSE(launch_marked());
  {
    TargetLaunchMark here;
    EXPECT_TRUE(launch_marked());
    TargetLaunchMark moved(std::move(here));
    EXPECT_TRUE(launch_marked());
  }
  EXPECT_FALSE(launch_marked());
}

TEST_F(SwapTest, WithoutHomeNothingIsSwappedOrRemoved) {
  const StagedUpdate s = stage("target v2", "service v2");
  fs::create_directories(installed_.target_app / "Contents.new");
  unsetenv("HOME");
  auto r = swap_app_contents(targets(), s);
  clean_update_leftovers(targets());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "업데이트 잠금을 잡을 수 없음: HOME을 알 수 없음");
  EXPECT_EQ(exe_of_target(installed_.target_app), "target v1");
  // Another process may be in the middle of its swap.
  EXPECT_TRUE(fs::exists(installed_.target_app / "Contents.new"));
}

// The process is killed at each step of a swap in turn (one that succeeds,
// one that rolls back); the next start (the clean-up) finds both bundles
// whole and sealed, and no leftovers.
TEST_F(SwapTest, AKillAtAnyStepLeavesWholeSealedBundles) {
  for (const bool rolls_back : {false, true}) {
    std::vector<std::string> steps;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << (rolls_back ? "rolling back" : "swapping") << ", kill at step " << n);
      fs::remove_all(dir_ / "Applications");
      installed_ = install_bundles(dir_ / "Applications", "target v1", "service v1");
      StagedUpdate s = held_stage("target v2", "service v2");
      if (rolls_back) write_file(s.new_service_app / "Contents/MacOS/drovane-service", "tampered", 0755);
      int pipe[2];
      ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(pipe[0]);
        g_step_fd = pipe[1];
        g_kill_at = n;
        set_swap_step_hook(kill_at_step);
        (void)swap_app_contents(targets(), s);
        ::_exit(0);
      }
      ::close(pipe[1]);
      s.hold.reset();  // the child's copy of the hold is the one that counts
      char buf[128];
      const ssize_t got = ::read(pipe[0], buf, sizeof buf);
      ::close(pipe[0]);
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      if (WIFEXITED(st)) {
        EXPECT_EQ(WEXITSTATUS(st), 0);
        break;  // every step had its kill
      }
      ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
      ASSERT_GT(got, 0);
      steps.emplace_back(buf, static_cast<std::size_t>(got));
      SCOPED_TRACE(steps.back());

      // Whole before anything repairs them: a service host whose own
      // Contents were cut could not start to repair itself.
      auto both_whole = [&] {
        for (const auto& [app, exe] :
             {std::pair{installed_.target_app, "Drovane"}, std::pair{installed_.service_app, "drovane-service"}}) {
          auto sealed = verify_bundle_seal(app, exe);
          EXPECT_TRUE(sealed.has_value()) << app << ": " << sealed.error();
        }
      };
      both_whole();
      clean_update_leftovers(targets());
      both_whole();
      const std::string target = exe_of_target(installed_.target_app);
      EXPECT_TRUE(target == "target v1" || target == "target v2") << target;
      const std::string service = exe_of_service(installed_.service_app);
      if (rolls_back)
        EXPECT_EQ(service, "service v1");
      else
        EXPECT_TRUE(service == "service v1" || service == "service v2") << service;
      EXPECT_TRUE(leftovers(installed_).empty());
      EXPECT_FALSE(fs::exists(staging_dir()));
      ASSERT_LT(n, 40) << "the swap never ends";
    }
    // Every step of both bundles was cut once.
    EXPECT_GE(steps.size(), rolls_back ? 8u : 12u) << ::testing::PrintToString(steps);
  }
}

namespace {
// Holds a swap at its check before the exchange until released.
std::atomic<bool> g_swap_at_check{false};
std::atomic<bool> g_swap_release{false};
void pause_at_check(std::string_view step) {
  if (step != "staged contents checked" || g_swap_at_check.exchange(true)) return;
  while (!g_swap_release.load()) std::this_thread::sleep_for(5ms);
}
}  // namespace

// The end of a process: a swap of its own under way is waited for (within
// the limit), and no swap starts after. Forked, since no swap can happen in a
// process once that was said.
TEST_F(SwapTest, AProcessAboutToEndFinishesItsSwapAndStartsNoOther) {
  const StagedUpdate first = stage("target v2", "service v2");
  const StagedUpdate second = stage("target v3", "service v3", dir_ / "staging-2");
  const pid_t pid = ::fork();
  if (pid == 0) {
    int failed = 0;
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        failed = 1;
      }
    };
    set_swap_step_hook(pause_at_check);
    std::optional<std::expected<bool, std::string>> swapped;
    std::thread swapper([&] { swapped = swap_app_contents(targets(), first); });
    while (!g_swap_at_check.load()) std::this_thread::sleep_for(5ms);
    const auto t0 = std::chrono::steady_clock::now();
    check(!finish_swaps_before_exit(200ms), "a swap under way is not done at once");
    check(std::chrono::steady_clock::now() - t0 >= 200ms, "the wait lasts its limit");
    g_swap_release = true;
    check(finish_swaps_before_exit(10s), "the swap under way ends within the limit");
    swapper.join();
    check(swapped && swapped->has_value() && **swapped, "the swap under way went through");
    check(exe_of_target(installed_.target_app) == "target v2", "the first swap's target app");
    auto refused = swap_app_contents(targets(), second);
    check(!refused && refused.error() == "프로그램이 끝나는 중이라 바꾸지 않음", "a later swap is refused");
    check(exe_of_service(installed_.service_app) == "service v2", "nothing of the later swap");
    check(!fs::exists(second.stage_dir), "the refused swap's stage is removed");
    check(leftovers(installed_).empty(), "no leftovers");
    ::_exit(failed);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "see the child's lines above";
}
