// "drovane-service --update-now" end to end: the real program installed as a
// bundle in /Applications of a private root (tests/tools/in-app-root), with
// its package receipt, updating itself and the target app from the loopback
// update server.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "drovane/updater/bundle.h"
#include "drovane/updater/command.h"
#include "fixtures/update_fixtures.h"

using namespace drovane::updater;
using namespace drovane::updater::testing;

extern char** environ;

namespace {

const fs::path kApps("/Applications");
const fs::path kServiceApp = kApps / "Drovane Service.app";
const fs::path kServiceExe = kServiceApp / "Contents/MacOS/drovane-service";
const fs::path kTargetApp = kApps / "Drovane.app";
const fs::path kReceipt = fs::path(kReceiptsDir) / "kr.co.quillbex.drovane.host.plist";

class UpdateNow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("DROVANE_IN_APP_ROOT"), std::string("1")) << "run under tests/tools/in-app-root";
    for (const auto& e : fs::directory_iterator(kApps)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(kReceiptsDir)) fs::remove_all(e.path());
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
    write_file(kReceipt, "<plist><dict><key>PackageIdentifier</key><string>kr.co.quillbex.drovane.host</string>"
                         "</dict></plist>\n");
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
  EXPECT_NE(service_log().find("[update] 수동 업데이트(" + server_->url() + ") 실패: " + e + "\n"),
            std::string::npos);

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
  fs::copy_file("/usr/bin/sleep", bin / "Drovane");
  std::string a0 = (bin / "Drovane").string(), a1 = "600";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, a0.c_str(), nullptr, nullptr, argv, environ), 0);
  const CapturedRun run = update_now();
  ::kill(pid, SIGKILL);
  int st;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(exited_with(run.wait_status, 0)) << run.err;
  EXPECT_EQ(run.out, "원격 연결 중이라 바꾸지 않음\n");
  EXPECT_EQ(read_text(kTargetApp / "Contents/MacOS/Drovane"), "target v1");
}

TEST_F(UpdateNow, ACopyWithoutItsReceiptIsRefusedWithoutNetwork) {
  serve({});
  fs::remove(kReceipt);
  const CapturedRun run = update_now();
  EXPECT_TRUE(exited_with(run.wait_status, 1));
  EXPECT_EQ(run.out, "pkg로 /Applications에 설치한 앱에서 실행해야 한다\n");
  EXPECT_TRUE(server_->requests().empty());
}
