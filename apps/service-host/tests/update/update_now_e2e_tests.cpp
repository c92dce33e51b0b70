// "drovane-service --update-now" end to end: the real program installed as a
// bundle in /Applications of a private root (tests/tools/in-app-root), with
// its package receipt, updating itself and the target app from the loopback
// update server.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/testing/wait.h"
#include "drovane/testing/x_probe.h"
#include "drovane/updater/bundle.h"
#include "drovane/updater/command.h"
#include "drovane/updater/install.h"
#include "drovane/updater/staging.h"
#include "drovane/updater/watcher.h"
#include "fixtures/update_fixtures.h"
#include "installed_root.h"

using namespace drovane::updater;
using namespace drovane::updater::testing;
using namespace drovane::service::installed_root;
namespace installed_root = drovane::service::installed_root;
using namespace std::chrono_literals;

namespace {

class UpdateNow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("DROVANE_IN_APP_ROOT"), std::string("1")) << "run under tests/tools/in-app-root";
    installed_root::clear();
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                          "DROVANE_UPDATE_BASE", "DROVANE_NO_UPDATE"})
      unsetenv(v);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("DROVANE_UPDATE_KEY", signer_->key_hex().c_str(), 1);

    // The program as the package installs it: its bundle, sealed, and the
    // target app beside it.
    service_bytes_ = read_text(DROVANE_SERVICE);
    make_bundle(kApps, "Drovane Service.app", "drovane-service", service_bytes_);
    make_bundle(kApps, "Drovane.app", "Drovane", "target v1");
    installed_root::write_receipt();
  }

  // Runs the installed program with --update-now and the server's base.
  CapturedRun update_now(const std::string& program = kServiceExe.string()) {
    auto run = run_captured({program, {"--update-now", server_->url()}});
    EXPECT_TRUE(run.has_value());
    return run ? *run : CapturedRun{};
  }
  void serve(const ReleaseSpec& spec) {
    publish_release(root_.path(), *signer_, spec);
    server_.emplace(UpdateServer::Options{root_.path()});
  }
  std::string service_log() const { return read_text(home_ / "Library/Logs/Drovane/drovane-service.log"); }

  const CliSigner* signer_ = &test_signer();
  TempDir home_{"home"};
  TempDir root_{"root"};
  std::optional<UpdateServer> server_;
  std::string service_bytes_;
};

}  // namespace

TEST_F(UpdateNow, ReplacesBothBundles) {
  ReleaseSpec spec;
  spec.version = "2.0.0";
  serve(spec);
  const CapturedRun run = update_now();
  EXPECT_TRUE(exited_with(run.wait_status, 0)) << run.err;
  EXPECT_EQ(run.out, "2.0.0 교체 완료\n");
  EXPECT_EQ(read_text(kTargetApp / "Contents/MacOS/Drovane"), "target executable v2");
  EXPECT_EQ(read_text(kServiceExe), "service executable v2");
  EXPECT_TRUE(verify_bundle_seal(kServiceApp, "drovane-service").has_value());
  for (const fs::path& app : {kTargetApp, kServiceApp})
    for (const char* n : {"Contents.old", "Contents.new"}) EXPECT_FALSE(fs::exists(app / n)) << app / n;
  EXPECT_TRUE(tree_of(home_ / "Library/Caches/Drovane/update").empty());
  EXPECT_NE(service_log().find("[update] 수동 업데이트(" + server_->url() + "): 2.0.0 교체 완료\n"), std::string::npos)
      << service_log();
}

TEST_F(UpdateNow, OutcomesWithoutASwap) {
  struct Case {
    std::string name;
    ReleaseSpec spec;
    std::string out;
  };
  ReleaseSpec current;
  current.target_exe = "target v1";
  ReleaseSpec older;
  older.issued = 1'000;
  std::vector<Case> cases = {{"current", current, "이미 최신\n"},
                             {"older", older, "설치본이 목록보다 나중에 빌드됨(개발판) — 그대로\n"}};
  // The installed program is listed by its digest alone: nothing is
  // downloaded when the installed executables are current.
  cases[0].spec.listed_service_sha = sha_of(service_bytes_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.spec);
    const CapturedRun run = update_now();
    EXPECT_TRUE(exited_with(run.wait_status, 0)) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(read_text(kServiceExe), service_bytes_);
    // Only the envelope was fetched.
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/update-mac.json");
  }
}

TEST_F(UpdateNow, ACrashBetweenTheRenamesIsRecoveredAtTheNextStart) {
  // A swap of the target app cut off between "Contents → Contents.old" and
  // "Contents.new → Contents".
  make_bundle(kApps, "New.app", "Drovane", "target half-way");
  fs::rename(kApps / "New.app/Contents", kTargetApp / "Contents.new");
  fs::remove_all(kApps / "New.app");
  fs::rename(kTargetApp / "Contents", kTargetApp / "Contents.old");
  ReleaseSpec current;
  current.target_exe = "target v1";
  current.listed_service_sha = sha_of(service_bytes_);
  serve(current);
  const CapturedRun run = update_now();
  EXPECT_TRUE(exited_with(run.wait_status, 0)) << run.err;
  EXPECT_EQ(run.out, "이미 최신\n");
  EXPECT_EQ(read_text(kTargetApp / "Contents/MacOS/Drovane"), "target v1");
  EXPECT_FALSE(fs::exists(kTargetApp / "Contents.old"));
  EXPECT_FALSE(fs::exists(kTargetApp / "Contents.new"));
}

TEST_F(UpdateNow, FailuresExitWithOne) {
  // Nothing published.
  server_.emplace(UpdateServer::Options{root_.path()});
  CapturedRun run = update_now();
  EXPECT_TRUE(exited_with(run.wait_status, 1));
  const std::string e = server_->url("update-mac.json") + " 받기 실패: HTTP 상태 404";
  EXPECT_EQ(run.out, "업데이트 실패: " + e + "\n");
  EXPECT_NE(service_log().find("[update] 수동 업데이트(" + server_->url() + ") 실패: " + e + "\n"), std::string::npos);

  // Signed with a key other than DROVANE_UPDATE_KEY.
  serve({});
  setenv("DROVANE_UPDATE_KEY", std::string(64, '7').c_str(), 1);
  run = update_now();
  EXPECT_TRUE(exited_with(run.wait_status, 1));
  EXPECT_EQ(run.out, "업데이트 실패: 서명이 맞지 않음\n");
  EXPECT_EQ(read_text(kServiceExe), service_bytes_);
}

TEST_F(UpdateNow, NotWhileTheTargetAppRuns) {
  serve({});
  TempDir bin("fake-app");
  FakeTargetApp app(bin.path());
  ASSERT_TRUE(app.started());
  const CapturedRun run = update_now();
  app.quit();
  EXPECT_TRUE(exited_with(run.wait_status, 0)) << run.err;
  EXPECT_EQ(run.out, "원격 연결 중이라 바꾸지 않음\n");
  EXPECT_EQ(read_text(kTargetApp / "Contents/MacOS/Drovane"), "target v1");
}

namespace {
// The watcher's swap is slowed at its first step so that a manual update
// started meanwhile has to wait for it.
std::atomic<bool> g_swap_started{false};
std::atomic<bool> g_swap_done{false};
void slow_swap(std::string_view step) {
  if (step == "leftovers removed" && !g_swap_started.exchange(true)) std::this_thread::sleep_for(2s);
  if (step == "stage removed") g_swap_done = true;
}
}  // namespace

// The daemon's update watcher (run here, in the test process, as the daemon
// runs it on its "updater" thread) and "--update-now" in a process of its own.
TEST_F(UpdateNow, AndTheDaemonsWatcherWaitForEachOther) {
  serve({});
  setenv("DROVANE_UPDATE_BASE", server_->url().c_str(), 1);
  TempDir bin("fake-app");
  FakeTargetApp app(bin.path());
  ASSERT_TRUE(app.started());

  drovane::base::ProcessFlag stop, pending, restart;
  std::atomic<int> looks{0};
  WatcherWorld world;
  world.executable = kServiceExe;
  world.target_running = [&] {
    ++looks;
    return is_target_app_running();
  };
  world.times = {.first_check = 0, .idle = 3600, .retry = 3600, .busy_poll = 1, .second = 50ms};
  LogCapture log;
  set_swap_step_hook(slow_swap);
  std::thread watcher([&] { run_update_watcher({stop, pending, restart}, world); });
  struct Join {
    std::thread& t;
    drovane::base::ProcessFlag& stop;
    ~Join() {
      stop.set();
      if (t.joinable()) t.join();
      set_swap_step_hook(nullptr);
    }
  } join{watcher, stop};

  // The watcher has staged the update and waits for the target app to quit.
  ASSERT_TRUE(drovane::testing::wait_until([&] { return looks.load() > 0; }, 120s));
  const fs::path staging = home_ / "Library/Caches/Drovane/update";
  std::vector<fs::path> held;
  for (const auto& e : fs::directory_iterator(staging))
    if (stage_held(e.path())) held.push_back(e.path());
  ASSERT_EQ(held.size(), 1u);
  const fs::path watchers_stage = held[0];

  // A manual update meanwhile: its clean-up leaves the watcher's stage alone,
  // and with the target app running it replaces nothing.
  CapturedRun run = update_now();
  EXPECT_TRUE(exited_with(run.wait_status, 0)) << run.err;
  EXPECT_EQ(run.out, "원격 연결 중이라 바꾸지 않음\n");
  EXPECT_TRUE(stage_held(watchers_stage));
  EXPECT_TRUE(fs::exists(watchers_stage / "apps/Drovane Service.app/Contents/MacOS/drovane-service"));
  EXPECT_EQ(read_text(kTargetApp / "Contents/MacOS/Drovane"), "target v1");

  // The app quits: the watcher swaps. A manual update started in the middle
  // of that swap waits for it, then finds everything current.
  app.quit();
  ASSERT_TRUE(drovane::testing::wait_until([] { return g_swap_started.load(); }, 30s));
  run = update_now();
  EXPECT_TRUE(g_swap_done.load());
  EXPECT_TRUE(exited_with(run.wait_status, 0)) << run.err;
  EXPECT_EQ(run.out, "이미 최신\n");
  watcher.join();
  EXPECT_TRUE(restart.is_set());
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[update] 2.0.0 교체 완료(설정 앱 바뀜=true)"), lines.end())
      << ::testing::PrintToString(lines);

  // Both end with whole bundles of the new release and no leftovers.
  EXPECT_TRUE(verify_bundle_seal(kTargetApp, "Drovane").has_value());
  EXPECT_TRUE(verify_bundle_seal(kServiceApp, "drovane-service").has_value());
  EXPECT_EQ(read_text(kTargetApp / "Contents/MacOS/Drovane"), "target executable v2");
  EXPECT_EQ(read_text(kServiceExe), "service executable v2");
  for (const fs::path& a : {kTargetApp, kServiceApp})
    for (const char* n : {"Contents.old", "Contents.new"}) EXPECT_FALSE(fs::exists(a / n)) << a / n;
  EXPECT_TRUE(tree_of(staging).empty()) << ::testing::PrintToString(tree_of(staging));
}

TEST_F(UpdateNow, ACopyWithoutItsReceiptIsRefusedWithoutNetwork) {
  serve({});
  fs::remove(kReceipt);
  const CapturedRun run = update_now();
  EXPECT_TRUE(exited_with(run.wait_status, 1));
  EXPECT_EQ(run.out, "pkg로 /Applications에 설치한 앱에서 실행해야 한다\n");
  EXPECT_TRUE(server_->requests().empty());
}

// The daemon's last step waits only for swaps of its own: another process
// holding the bundle lock (here this one, as a manual update holds it) does
// not keep a stopped daemon from ending, nor from ending as usual.
TEST_F(UpdateNow, ADaemonStoppedWhileAnotherProcessHoldsTheBundleLockEndsAtOnce) {
  auto lock = lock_bundles();
  ASSERT_TRUE(lock.across_processes()) << lock.error();
  auto d = drovane::testing::spawn_process(
      {DROVANE_SERVICE, "--start"}, {{"HOME", home_.path().string()}, {"DROVANE_NO_UPDATE", "1"}},
      {"DROVANE_BOOTSTRAP", "DROVANE_TARGET_APP", "DROVANE_DEBUG_LOG"}, home_ / "daemon");
  ASSERT_TRUE(drovane::testing::wait_until(
      [&] {
        return fs::exists(home_ / "Library/Logs/Drovane/drovane-service.log") &&
               service_log().find("[daemon] 데몬 시작") != std::string::npos;
      },
      60s))
      << d.read_stderr();
  ::kill(d.pid, SIGTERM);
  EXPECT_EQ(d.wait_exit(3s), std::optional<int>(0)) << d.read_stderr();
  EXPECT_TRUE(service_log().ends_with("[daemon] 등록 루프 종료\n[daemon] 데몬 종료\n")) << service_log();
}
