// What needs an installed Mac: bundles in /Applications, the package receipt,
// pgrep over this test's own processes. Runs under tests/tools/in-app-root,
// so /Applications and /var/db/receipts are private to this binary.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "drovane/updater/bundle.h"
#include "drovane/updater/install.h"
#include "drovane/updater/manual.h"
#include "drovane/updater/staging.h"
#include "drovane/updater/watcher.h"
#include "fixtures/update_fixtures.h"

using namespace drovane::updater;
using namespace drovane::updater::testing;
using namespace std::chrono_literals;

namespace {

// Fixed install locations; the wrapper makes /Applications and the receipts folder private to this
// test binary.
const fs::path kApps("/Applications");
const fs::path kServiceApp = kApps / "Drovane Service.app";
const fs::path kServiceExe = kServiceApp / "Contents/MacOS/drovane-service";
const fs::path kReceipt = fs::path(kReceiptsDir) / "kr.co.quillbex.drovane.host.plist";

// The smallest receipt that names the host package identifier, which the package-installed check
// requires.
void write_receipt() {
  write_file(kReceipt,
             "<plist><dict><key>PackageIdentifier</key><string>kr.co.quillbex.drovane.host</string>"
             "</dict></plist>\n");
}

// Whether another process could take the bundle lock now (a forked child
// asks on an open file of its own, so this process's hold counts).
bool bundle_lock_free_for_others() {
  // With no lock path there is nothing to test, so the answer is false.
  const auto path = bundle_lock_path();
  if (!path) return false;
  // flock locks belong to an open file description, so the child's own open() is blocked by a lock
  // this process holds. LOCK_NB makes the child answer at once instead of waiting.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int st = 0;
  // A failed fork, a failed wait or a child that did not exit normally all count as not free.
  return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// SetUp refuses to run outside the wrapper, empties the private folders and clears proxy and
// update variables. It points HOME at a temporary folder, so update caches land there and can be
// checked afterwards.
class InstalledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("DROVANE_IN_APP_ROOT"), std::string("1")) << "run under tests/tools/in-app-root";
    clear();
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                          "DROVANE_NO_UPDATE", "DROVANE_UPDATE_BASE"})
      unsetenv(v);
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { clear(); }
  static void clear() {
    // Only the contents are removed; the private folders themselves stay.
    for (const auto& e : fs::directory_iterator(kApps)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(kReceiptsDir)) fs::remove_all(e.path());
  }
  // Both bundles plus the receipt: the smallest layout that is_pkg_installed_app accepts.
  static void install(std::string_view target_exe, std::string_view service_exe) {
    make_bundle(kApps, "Drovane.app", "Drovane", target_exe);
    make_bundle(kApps, "Drovane Service.app", "drovane-service", service_exe);
    write_receipt();
  }

  TempDir home_{"home"};
};

}  // namespace

// Only an executable inside a lower-case ".app" directly in /Applications counts, with the receipt
// present and the target app installed beside it. An accepted result names both bundles.
TEST_F(InstalledTest, PackageInstalledTable) {
  struct Case {
    std::string name;
    void (*prepare)();
    fs::path executable;
    bool installed;
  };
  const Case cases[] = {
      {"installed by the package", [] {}, kServiceExe, true},
      {"no receipt", [] { fs::remove(kReceipt); }, kServiceExe, false},
      {"receipt of another package",
       [] { write_file(kReceipt, "<plist><string>kr.co.quillbex.drovane.other</string></plist>"); }, kServiceExe,
       false},
      {"no target app", [] { fs::remove_all(kApps / "Drovane.app"); }, kServiceExe, false},
      {"copy outside /Applications",
       [] { make_bundle("/tmp/drovane-copy", "Drovane Service.app", "drovane-service", "s"); },
       "/tmp/drovane-copy/Drovane Service.app/Contents/MacOS/drovane-service", false},
      {"bundle in a sub-folder", [] { make_bundle(kApps / "Tools", "Drovane Service.app", "drovane-service", "s"); },
       kApps / "Tools/Drovane Service.app/Contents/MacOS/drovane-service", false},
      {"upper-case extension", [] { make_bundle(kApps, "Drovane Service.APP", "drovane-service", "s"); },
       kApps / "Drovane Service.APP/Contents/MacOS/drovane-service", false},
      {"too few levels", [] {}, "/Applications/drovane-service", false},
      {"relative path", [] {}, "Drovane Service.app/Contents/MacOS/drovane-service", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh install, so prepare changes exactly one thing.
    clear();
    install("target v1", "service v1");
    c.prepare();
    auto t = is_pkg_installed_app(c.executable);
    EXPECT_EQ(t.has_value(), c.installed);
    if (t) {
      EXPECT_EQ(t->service_app, kServiceApp);
      EXPECT_EQ(t->target_app, kApps / "Drovane.app");
    }
  }
  // This copy lies outside the folders that clear() empties, so it is removed here.
  fs::remove_all("/tmp/drovane-copy");
}

// The target app counts as running while a fake process runs or while a TargetLaunchMark exists. A
// pgrep that cannot run or fails also counts as running, so nothing is replaced on doubt.
TEST_F(InstalledTest, TargetAppRunning) {
  EXPECT_FALSE(is_target_app_running());
  {
    TempDir bin("fake-app");
    FakeTargetApp app(bin.path());
    EXPECT_TRUE(is_target_app_running());
    app.quit();
    EXPECT_FALSE(is_target_app_running());
  }
  {
    TargetLaunchMark launching;
    EXPECT_TRUE(is_target_app_running());
    // After the move the mark still holds; once both objects are destroyed the app no longer
    // counts as running.
    TargetLaunchMark moved(std::move(launching));
    EXPECT_TRUE(is_target_app_running());
  }
  EXPECT_FALSE(is_target_app_running());
  // pgrep that cannot run: assume running, so nothing is replaced.
  EXPECT_TRUE(process_named_running("/nonexistent/pgrep", "Drovane"));
  // pgrep failing otherwise (a bad option makes it exit with 2).
  EXPECT_TRUE(process_named_running("/usr/bin/pgrep", "--no-such-option"));
  // pgrep finding no match exits with 1, which is the only "not running" answer.
  EXPECT_FALSE(process_named_running("/usr/bin/pgrep", "no-such-process-here"));
}

// Before connecting, both apps are swapped. update_pending is set only when the service app
// changed, while restart and stop are never touched. One timed log line is written and the
// download cache ends up empty.
TEST_F(InstalledTest, PreConnectUpdateSwapsAndMarksTheRestart) {
  TempDir root("root");
  const CliSigner& signer = test_signer();
  VerifySettings settings;
  settings.key = signer.key();
  struct Case {
    std::string name;
    std::string service_exe;
    bool pending;
  };
  for (const Case& c :
       {Case{"service replaced", "service v2", true}, Case{"only the target app", "service v1", false}}) {
    SCOPED_TRACE(c.name);
    clear();
    install("target v1", "service v1");
    ReleaseSpec spec;
    spec.service_exe = c.service_exe;
    publish_release(root.path(), signer, spec);
    UpdateServer server({root.path()});
    setenv("DROVANE_UPDATE_BASE", server.url().c_str(), 1);
    drovane::base::ProcessFlag stop, pending, restart;
    LogCapture log;
    {
      // run_pre_connect_update takes no lock itself, so the test holds the bundle lock around it
      // as a caller would.
      auto lock = lock_bundles();
      run_pre_connect_update({stop, pending, restart}, kServiceExe, settings);
    }
    EXPECT_EQ(pending.is_set(), c.pending);
    EXPECT_FALSE(restart.is_set());
    EXPECT_FALSE(stop.is_set());
    // The published default release carries this target content, so the target app is replaced in
    // both cases.
    EXPECT_EQ(read_text(kApps / "Drovane.app/Contents/MacOS/Drovane"), "target executable v2");
    EXPECT_EQ(read_text(kServiceExe), c.service_exe);
    ASSERT_EQ(log.lines().size(), 1u);
    // "[update] 접속 직전 교체(<ms>ms, 설정 앱 바뀜=<bool>)"
    const std::string line = log.lines()[0];
    const std::string head = "[update] 접속 직전 교체(";
    const std::string tail = std::string("ms, 설정 앱 바뀜=") + (c.pending ? "true" : "false") + ")";
    ASSERT_GT(line.size(), head.size() + tail.size()) << line;
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    // The text between the fixed start and end must be digits only; the size check above
    // guarantees at least one.
    const std::string ms = line.substr(head.size(), line.size() - head.size() - tail.size());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << line;
    EXPECT_TRUE(tree_of(home_ / "Library/Caches/Drovane/update").empty());
  }
}

// None of these failures replaces the service app or sets pending. Only a server error is logged,
// while "switched off" and "not installed" return silently without any request.
TEST_F(InstalledTest, PreConnectUpdateNeverStopsALaunch) {
  TempDir root("root");
  const CliSigner& signer = test_signer();
  VerifySettings settings;
  settings.key = signer.key();
  publish_release(root.path(), signer, {});
  UpdateServer server({root.path()});
  drovane::base::ProcessFlag stop, pending, restart;
  const UpdateFlags flags{stop, pending, restart};

  struct Case {
    std::string name;
    std::string base;
    void (*prepare)();
    std::string log_start;  // empty: no log line and no request
  };
  const Case cases[] = {
      {"server error", "missing/", [] {}, "[update] 접속 직전 확인 건너뜀: http://127.0.0.1:"},
      {"switched off", "", [] { setenv("DROVANE_NO_UPDATE", "", 1); }, ""},
      {"not installed by the package", "", [] { fs::remove(kReceipt); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    install("target v1", "service v1");
    // Unset before prepare, so only the "switched off" case has the variable, set there to the
    // empty string.
    unsetenv("DROVANE_NO_UPDATE");
    c.prepare();
    // The "missing/" base makes the manifest request fail with 404.
    setenv("DROVANE_UPDATE_BASE", server.url(c.base).c_str(), 1);
    // Counted before the call, because the server keeps requests from earlier cases.
    const auto before = server.requests().size();
    LogCapture log;
    run_pre_connect_update(flags, kServiceExe, settings);
    if (c.log_start.empty()) {
      EXPECT_TRUE(log.lines().empty());
      EXPECT_EQ(server.requests().size(), before);
    } else {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].rfind(c.log_start, 0), 0u) << log.lines()[0];
    }
    EXPECT_EQ(read_text(kServiceExe), "service v1");
    EXPECT_FALSE(pending.is_set());
  }
  unsetenv("DROVANE_NO_UPDATE");

  // While the target app runs, nothing is asked.
  clear();
  install("target v1", "service v1");
  setenv("DROVANE_UPDATE_BASE", server.url().c_str(), 1);
  const auto before = server.requests().size();
  {
    TempDir bin("fake-app");
    FakeTargetApp app(bin.path());
    // While the fake target app runs, the function returns before any request.
    run_pre_connect_update(flags, kServiceExe, settings);
  }
  EXPECT_EQ(server.requests().size(), before);

  // A server that stalls costs at most the manifest's 5 s.
  setenv("DROVANE_UPDATE_BASE", server.url("stall/").c_str(), 1);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  run_pre_connect_update(flags, kServiceExe, settings);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("[update] 접속 직전 확인 건너뜀: ", 0), 0u);
  EXPECT_EQ(read_text(kServiceExe), "service v1");
}

// Bind-mounting the service app's Contents onto itself makes that folder impossible to rename, so
// the swap fails partway through. Both apps must end up on their old contents, with no
// Contents.old or Contents.new left and the stage folder removed.
TEST_F(InstalledTest, ALiveContentsThatCannotMoveRestoresTheFirstBundle) {
  install("target v1", "service v1");
  // A mount point cannot be renamed: the service host's Contents stays put.
  const fs::path live = kServiceApp / "Contents";
  ASSERT_EQ(::mount(live.c_str(), live.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  TempDir stage_root("stage");
  StagedUpdate s;
  s.version = "2.0.0";
  s.stage_dir = stage_root / "stage-1-0";
  s.new_target_app = make_bundle(s.stage_dir / "apps", "Drovane.app", "Drovane", "target v2");
  s.new_service_app = make_bundle(s.stage_dir / "apps", "Drovane Service.app", "drovane-service", "service v2");
  s.target_sha256 = sha_of("target v2");
  s.service_sha256 = sha_of("service v2");

  // Targets are given as service app first, then target app.
  auto r = swap_app_contents({kServiceApp, kApps / "Drovane.app"}, s);
  ::umount2(live.c_str(), MNT_DETACH);
  ASSERT_FALSE(r.has_value());
  // The error starts with the service app path, the bundle that could not be moved.
  EXPECT_EQ(r.error().rfind(kServiceApp.string() + " 옮기기 실패(앱 소유자가 이 사용자가 아닐 수 있음): ", 0), 0u)
      << r.error();
  EXPECT_EQ(read_text(kApps / "Drovane.app/Contents/MacOS/Drovane"), "target v1");
  EXPECT_EQ(read_text(kServiceExe), "service v1");
  for (const fs::path& app : {kApps / "Drovane.app", kServiceApp})
    for (const char* n : {"Contents.old", "Contents.new"}) EXPECT_FALSE(fs::exists(app / n)) << app / n;
  EXPECT_FALSE(fs::exists(s.stage_dir));
}

// Each case checks the exit code and the reply line, and whether the restart hook was asked. It
// also checks whether the lock was free at that moment, the service executable afterwards, and
// that no Contents.old remains. The hook is asked only when the service app was actually replaced.
TEST_F(InstalledTest, ManualUpdateTable) {
  const CliSigner& signer = test_signer();
  VerifySettings settings;
  settings.key = signer.key();
  struct Case {
    std::string name;
    ReleaseSpec release;
    // std::nullopt stands for no daemon running; true and false are the restart's success.
    std::optional<bool> restart;  // what restarting the daemon answers
    void (*prepare)();
    int exit_code;
    std::string line;  // "{base}" stands for the server's base URL
    std::string service_after;
    bool restart_asked;
  };
  ReleaseSpec current;
  current.target_exe = "target v1";
  current.service_exe = "service v1";
  // A release with an earlier issue time than the installed build is reported and left as it is.
  ReleaseSpec older = {};
  older.issued = 1'000;
  ReleaseSpec target_only;
  target_only.service_exe = "service v1";
  auto nothing = [] {};
  const std::vector<Case> cases = {
      {"up to date", current, std::nullopt, nothing, 0, "이미 최신", "service v1", false},
      {"installed is newer", older, std::nullopt, nothing, 0, "설치본이 목록보다 나중에 빌드됨(개발판) — 그대로",
       "service v1", false},
      {"swapped, daemon restarted",
       {},
       true,
       nothing,
       0,
       "2.0.0 교체 완료 — 데몬을 새 버전으로 다시 띄움",
       "service executable v2",
       true},
      {"swapped, daemon restart failed",
       {},
       false,
       nothing,
       0,
       "2.0.0 교체 완료 — 데몬 재시작 실패(다음 로그인 때 새 버전)",
       "service executable v2",
       true},
      {"swapped, no daemon running", {}, std::nullopt, nothing, 0, "2.0.0 교체 완료", "service executable v2", true},
      {"only the target app swapped", target_only, true, nothing, 0, "2.0.0 교체 완료", "service v1", false},
      {"not installed by the package",
       {},
       true,
       [] { fs::remove(kReceipt); },
       1,
       "pkg로 /Applications에 설치한 앱에서 실행해야 한다",
       "service v1",
       false},
      {"cut-off swap recovered first", current, std::nullopt,
       [] { fs::rename(kServiceApp / "Contents", kServiceApp / "Contents.old"); }, 0, "이미 최신", "service v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    install("target v1", "service v1");
    TempDir root("root");
    publish_release(root.path(), signer, c.release);
    UpdateServer server({root.path()});
    // prepare runs after install and publish, so it changes the fresh install.
    c.prepare();
    bool asked = false;
    bool lock_free = false;
    LogCapture log;
    auto r = run_manual_update(
        kServiceExe, server.url(),
        [&] {
          asked = true;
          // Restarting waits for the running daemon, which may be waiting for
          // the lock on its way out: the lock is given back first.
          lock_free = bundle_lock_free_for_others();
          return c.restart;
        },
        settings);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(asked, c.restart_asked);
    // Whenever the hook runs, the bundle lock has already been released.
    EXPECT_EQ(lock_free, c.restart_asked);
    EXPECT_EQ(read_text(kServiceExe), c.service_after);
    EXPECT_FALSE(fs::exists(kServiceApp / "Contents.old"));
    if (c.exit_code == 0) {
      std::vector<std::string> expected = {"[update] 수동 업데이트(" + server.url() + "): " + c.line};
      // An interrupted swap is rolled back before the check, and its log line comes first.
      if (c.name == "cut-off swap recovered first")
        expected.insert(expected.begin(),
                        "[update] " + kServiceApp.string() + ": 교체가 중간에 끊긴 흔적 → 이전 Contents를 되돌림");
      EXPECT_EQ(log.lines(), expected);
    } else {
      // A run refused before checking writes no log line and sends no request.
      EXPECT_TRUE(log.lines().empty());
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(InstalledTest, ManualUpdateFailuresAndARunningTargetApp) {
  TempDir root("root");
  const CliSigner& signer = test_signer();
  VerifySettings settings;
  settings.key = signer.key();
  install("target v1", "service v1");
  UpdateServer server({root.path()});

  // Nothing published: the envelope is missing.
  LogCapture log;
  // A null restart hook is accepted when no service swap needs it.
  auto r = run_manual_update(kServiceExe, server.url(), nullptr, settings);
  const std::string e = server.url("update-mac.json") + " 받기 실패: HTTP 상태 404";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.line, "업데이트 실패: " + e);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[update] 수동 업데이트(" + server.url() + ") 실패: " + e}));

  // A staged update is not swapped in while the target app runs.
  publish_release(root.path(), signer, {});
  {
    TempDir bin("fake-app");
    FakeTargetApp app(bin.path());
    // With the target app running, the staged update is left unswapped; this still counts as
    // success with exit code 0.
    r = run_manual_update(kServiceExe, server.url(), nullptr, settings);
  }
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.line, "원격 연결 중이라 바꾸지 않음");
  EXPECT_EQ(read_text(kApps / "Drovane.app/Contents/MacOS/Drovane"), "target v1");
}
