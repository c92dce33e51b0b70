// One whole update check against the loopback update server: envelope,
// archive, unpacking into the stage, the second envelope check on the
// unpacked executables and the seals.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "drovane/updater/staging.h"
#include "drovane/updater/update.h"
#include "fixtures/update_fixtures.h"

using namespace drovane::updater;
using namespace drovane::updater::testing;

namespace {

// Each test gets a root folder that the loopback server serves and a work folder holding the
// installed bundles, HOME and the staging folder.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables are cleared so that proxy settings in the environment cannot route the
    // loopback requests.
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
      unsetenv(v);
    // The bundle lock's file lies below HOME.
    setenv("HOME", (work_ / "home").c_str(), 1);
    // The installed bundles carry v1 executables; a default ReleaseSpec publishes v2 ones, as
    // StagesAVerifiedUpdate shows.
    installed_ = install_bundles(work_ / "Applications", "target executable v1", "service executable v1");
    // The verifying key comes from the same signer that publish_release uses, so a default release
    // passes the signature check.
    settings_.key = signer_->key();
    settings_.staging_dir = work_ / "staging";
  }
  // Publishes first and only then starts the server, replacing any earlier one, so each call
  // serves the release it has just written. The targets are passed as service app, then target
  // app.
  std::expected<UpdateOutcome, std::string> check(const ReleaseSpec& spec) {
    publish_release(root_.path(), *signer_, spec);
    server_.emplace(UpdateServer::Options{root_.path()});
    return fetch_and_verify_update({installed_.service_app, installed_.target_app}, server_->url(), {}, settings_);
  }
  // Scans the server's request log for the archive path, which shows whether a check went beyond
  // the envelope and downloaded.
  bool archive_requested() const {
    for (const auto& r : server_->requests())
      if (r["path"] == "/Drovane-mac-update.zip") return true;
    return false;
  }
  // Nothing is left in the staging folder after a failed check.
  std::vector<std::string> staging_left() const { return tree_of(work_ / "staging"); }

  const CliSigner* signer_ = &test_signer();
  TempDir root_{"update-root"};
  TempDir work_{"update-work"};
  Installed installed_;
  VerifySettings settings_;
  // Optional so the server can start after publishing and be replaced on each check.
  std::optional<UpdateServer> server_;
};

}  // namespace

TEST_F(UpdateCheckTest, StagesAVerifiedUpdate) {
  auto r = check({});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(std::holds_alternative<StagedUpdate>(*r));
  const auto& s = std::get<StagedUpdate>(*r);
  EXPECT_EQ(s.version, "2.0.0");
  EXPECT_EQ(s.stage_dir.parent_path(), work_ / "staging");
  // The stage folder's name starts with "stage-", the process id and a dash; what follows is not
  // checked.
  EXPECT_EQ(s.stage_dir.filename().string().rfind("stage-" + std::to_string(::getpid()) + "-", 0), 0u);
  EXPECT_EQ(s.new_target_app, s.stage_dir / "apps/Drovane.app");
  EXPECT_EQ(s.new_service_app, s.stage_dir / "apps/Drovane Service.app");
  EXPECT_EQ(read_text(s.new_target_app / "Contents/MacOS/Drovane"), "target executable v2");
  EXPECT_EQ(read_text(s.new_service_app / "Contents/MacOS/drovane-service"), "service executable v2");
  EXPECT_EQ(s.target_sha256, sha_of("target executable v2"));
  EXPECT_EQ(s.service_sha256, sha_of("service executable v2"));
  // The downloaded archive is kept inside the stage folder.
  EXPECT_TRUE(fs::exists(s.stage_dir / "Drovane-mac-update.zip"));
  // The installed bundles are untouched.
  EXPECT_EQ(read_text(installed_.target_app / "Contents/MacOS/Drovane"), "target executable v1");

  // A second check gets a stage of its own.
  auto again = fetch_and_verify_update({installed_.service_app, installed_.target_app}, server_->url(), {}, settings_);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_NE(std::get<StagedUpdate>(*again).stage_dir, s.stage_dir);
  // The first stage still exists after the second check, so a new check does not remove an earlier
  // stage.
  EXPECT_TRUE(fs::exists(s.new_target_app / "Contents/MacOS/Drovane"));
}

// Executables matching the installed ones give UpToDate, and a release with the older issued value
// gives InstalledNewer. In both cases the archive is never requested and the staging folder stays
// empty.
TEST_F(UpdateCheckTest, NothingIsDownloadedWhenCurrentOrNewer) {
  ReleaseSpec same;
  same.target_exe = "target executable v1";
  same.service_exe = "service executable v1";
  auto r = check(same);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::holds_alternative<UpToDate>(*r));
  EXPECT_FALSE(archive_requested());

  ReleaseSpec older;
  older.issued = 1'796'043'517;
  r = check(older);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::holds_alternative<InstalledNewer>(*r));
  EXPECT_FALSE(archive_requested());
  EXPECT_TRUE(staging_left().empty());
}

// Each case publishes a release with one defect and checks several things: the exact error,
// whether the archive was requested, that staging is empty, that nothing escaped, and that the
// installed service executable is unchanged.
TEST_F(UpdateCheckTest, FailureTable) {
  struct Case {
    std::string name;
    ReleaseSpec spec;
    std::string error;  // '*' at the end: only the start; "{stage}" stands for the stage's apps folder
    bool archive_fetched = true;
    // When set, the archive is listed with its real size plus this.
    std::optional<int> listed_size_delta = std::nullopt;
  };
  std::vector<Case> cases;
  {
    // The listed size is one byte over 128 MiB. The check refuses it from the listing alone, so
    // archive_fetched is false.
    Case c{"archive listed as too big", {}, "Drovane-mac-update.zip: 너무 큼(134217729바이트)", false};
    c.spec.listed_archive_size = 134'217'729;
    cases.push_back(c);
  }
  // A delta of -1 lists the archive one byte smaller than it is; the loop fills in the listed size
  // and the expected error.
  cases.push_back({"archive one byte longer than listed", {}, "", true, -1});
  cases.push_back({"archive one byte shorter than listed", {}, "", true, +1});
  {
    // From work_/staging/stage-…/apps, three levels up is work_, which is where the escape check
    // below looks.
    Case c{"zip-slip entry", {}, "묶음 항목 경로가 허용되지 않음: ../../../escaped.txt"};
    c.spec.extra_entries = {{"../../../escaped.txt", ZipItem::Kind::File, "x"}};
    cases.push_back(c);
  }
  {
    // The listing names a different hash for the target executable, so the check on the unpacked
    // executables must refuse it.
    Case c{"executable other than listed", {}, "묶음 안 실행 파일이 목록 지문과 다름"};
    c.spec.listed_target_sha = sha_of("something else");
    cases.push_back(c);
  }
  {
    Case c{"no service bundle", {}, "묶음에 설정 앱 없음"};
    // tamper edits the apps folder that gets packed.
    c.spec.tamper = [](const fs::path& apps) { fs::remove_all(apps / "Drovane Service.app"); };
    cases.push_back(c);
  }
  {
    Case c{"no target bundle", {}, "묶음에 Drovane.app 없음"};
    // The target bundle is packed under another name, so the expected bundle is missing from the
    // archive.
    c.spec.target_bundle = "Drovane.bundle";
    cases.push_back(c);
  }
  {
    // The seal error starts with the stage path, whose folder name is only known at run time;
    // "{stage}" marks it.
    Case c{"second bundle's seal broken",
           {},
           "{stage}/Drovane Service.app 코드 서명 확인 실패: 봉인에 없는 파일: Resources/added.txt"};
    c.spec.tamper = [](const fs::path& apps) {
      write_file(apps / "Drovane Service.app/Contents/Resources/added.txt", "x");
    };
    cases.push_back(c);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.listed_size_delta) {
      // Publish once to learn the archive's size, then list it off by one.
      auto probe = publish_release(root_.path(), *signer_, c.spec);
      // Probing gives the real archive size, and both that size and the listed size appear in the
      // expected error.
      const std::uint64_t listed = probe.archive.size() + *c.listed_size_delta;
      c.spec.listed_archive_size = listed;
      c.error = "Drovane-mac-update.zip: 받은 내용이 목록과 다름(" + std::to_string(probe.archive.size()) +
                "바이트, 목록 " + std::to_string(listed) + "바이트)";
    }
    auto r = check(c.spec);
    ASSERT_FALSE(r.has_value());
    std::string expected = c.error;
    // "{stage}" is seven characters, so at + 7 is where the tail starts. The actual error must
    // begin with the staging folder's "stage-" prefix and end with the tail.
    if (auto at = expected.find("{stage}"); at != std::string::npos) {
      // The stage folder's name is not known beforehand: compare around it.
      const std::string head = (work_ / "staging").string() + "/stage-";
      EXPECT_EQ(r.error().rfind(head, 0), 0u) << r.error();
      const std::string tail = expected.substr(at + 7);
      ASSERT_GE(r.error().size(), tail.size());
      EXPECT_EQ(r.error().substr(r.error().size() - tail.size()), tail);
      EXPECT_NE(r.error().find("/apps/Drovane Service.app 코드 서명 확인 실패"), std::string::npos);
    } else {
      EXPECT_EQ(r.error(), expected);
    }
    EXPECT_EQ(archive_requested(), c.archive_fetched);
    // gtest evaluates the streamed message only when the expectation fails, which is when the list
    // is non-empty, so front() is reached only then.
    EXPECT_TRUE(staging_left().empty()) << staging_left().front();
    EXPECT_FALSE(fs::exists(work_ / "escaped.txt"));
    EXPECT_EQ(read_text(installed_.service_app / "Contents/MacOS/drovane-service"), "service executable v1");
  }
}

// Errors raised before any valid envelope is accepted come back unchanged: a missing envelope
// (404), one over the 65536-byte cap (70000 bytes of spaces), and one checked with the wrong key.
TEST_F(UpdateCheckTest, EnvelopeErrorsComeBackAsTheyAre) {
  server_.emplace(UpdateServer::Options{root_.path()});
  auto r = fetch_and_verify_update({installed_.service_app, installed_.target_app}, server_->url(), {}, settings_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), server_->url("update-mac.json") + " 받기 실패: HTTP 상태 404");

  write_file(root_ / "update-mac.json", std::string(70'000, ' '));
  r = fetch_and_verify_update({installed_.service_app, installed_.target_app}, server_->url(), {}, settings_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), server_->url("update-mac.json") + ": 65536바이트보다 큼");

  // Signed by the maker, checked with another key.
  publish_release(root_.path(), *signer_, {});
  // Overwrites every key byte, so the signature made by the real signer no longer verifies.
  settings_.key->fill(7);
  r = fetch_and_verify_update({installed_.service_app, installed_.target_app}, server_->url(), {}, settings_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "서명이 맞지 않음");
  EXPECT_FALSE(archive_requested());

  // Without an explicit key, DROVANE_UPDATE_KEY is the key.
  settings_.key.reset();
  // Once the explicit key is reset, the hex key in this variable is used and the same release
  // verifies.
  setenv("DROVANE_UPDATE_KEY", signer_->key_hex().c_str(), 1);
  r = fetch_and_verify_update({installed_.service_app, installed_.target_app}, server_->url(), {}, settings_);
  // Unset before the assertions, so an early return from ASSERT cannot leave it set for later
  // tests.
  unsetenv("DROVANE_UPDATE_KEY");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(std::holds_alternative<StagedUpdate>(*r));
}

// An explicit argument wins over DROVANE_UPDATE_BASE, which wins over the built-in default. A
// trailing slash is added unless one is present, a value made only of whitespace counts as absent,
// and any other value is kept as written, spaces included.
TEST(UpdateBase, OverrideEnvironmentAndDefault) {
  unsetenv("DROVANE_UPDATE_BASE");
  EXPECT_EQ(update_base_url(std::nullopt), "https://updates.drovane.example/download/");
  EXPECT_EQ(update_base_url("http://127.0.0.1:8080/u"), "http://127.0.0.1:8080/u/");
  EXPECT_EQ(update_base_url("http://127.0.0.1:8080/u/"), "http://127.0.0.1:8080/u/");
  EXPECT_EQ(update_base_url(" \t"), "https://updates.drovane.example/download/");
  EXPECT_EQ(update_base_url(" http://h/x "), " http://h/x /");  // used as written
  setenv("DROVANE_UPDATE_BASE", "https://mirror.example/d", 1);
  EXPECT_EQ(update_base_url(std::nullopt), "https://mirror.example/d/");
  EXPECT_EQ(update_base_url("http://o/"), "http://o/");
  setenv("DROVANE_UPDATE_BASE", "   ", 1);
  EXPECT_EQ(update_base_url(std::nullopt), "https://updates.drovane.example/download/");
  // An environment value containing a 0xFF byte is ignored and the default is used.
  setenv("DROVANE_UPDATE_BASE", "https://m.example/\xff", 1);
  EXPECT_EQ(update_base_url(std::nullopt), "https://updates.drovane.example/download/");
  unsetenv("DROVANE_UPDATE_BASE");
}

// The staging folder is derived from HOME; without HOME the function returns an error. HOME is
// restored afterwards only if it was set at the start.
TEST(UpdateBase, StagingFolderNeedsHome) {
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(update_staging_dir(), fs::path("/home/someone/Library/Caches/Drovane/update"));
  unsetenv("HOME");
  auto r = update_staging_dir();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "HOME을 알 수 없음");
  if (home) setenv("HOME", saved.c_str(), 1);
}
