// Swapping the staged Contents folders in, rolling back, and recovering from
// a swap that was cut off between its renames.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "drovane/updater/bundle.h"
#include "drovane/updater/install.h"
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

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override { installed_ = install_bundles(dir_ / "Applications", "target v1", "service v1"); }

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
  UpdateTargets targets() const { return {installed_.service_app, installed_.target_app}; }

  TempDir dir_{"swap"};
  Installed installed_;
};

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
      {"staged Contents gone",
       [](const StagedUpdate& s) { fs::remove_all(s.new_service_app / "Contents"); },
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

  TempDir home("home");
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  const fs::path staging = home / "Library/Caches/Drovane/update";
  write_file(staging / "stage-99-0/Drovane-mac-update.zip", "left over");

  LogCapture log;
  clean_update_leftovers(targets());
  if (old_home) setenv("HOME", saved.c_str(), 1);

  EXPECT_EQ(exe_of_target(installed_.target_app), "target v1");
  EXPECT_TRUE(verify_bundle_seal(installed_.target_app, "Drovane").has_value());
  EXPECT_EQ(exe_of_service(installed_.service_app), "service v1");
  EXPECT_TRUE(leftovers(installed_).empty());
  EXPECT_FALSE(fs::exists(staging));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "[update] " + installed_.target_app.string() +
                                ": 교체가 중간에 끊긴 흔적 → 이전 Contents를 되돌림");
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
  struct stat a {}, b {};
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

TEST_F(SwapTest, TheBundleLockHoldsASwapBack) {
  const StagedUpdate s = stage("target v2", "service v2");
  std::atomic<bool> done{false};
  std::thread swapper;
  {
    auto lock = lock_bundles();
    swapper = std::thread([&] {
      auto r = swap_app_contents(targets(), s);
      EXPECT_TRUE(r.has_value());
      done = true;
    });
    // A swap takes milliseconds; held off by the lock, nothing moves.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(exe_of_target(installed_.target_app), "target v1");
    EXPECT_TRUE(leftovers(installed_).empty());
  }
  swapper.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(exe_of_target(installed_.target_app), "target v2");
}
