// Bundle lookup, the bundle seal (in place of the code-signature check) and
// the install receipt (in place of the package database).
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "drovane/base/process.h"
#include "drovane/updater/bundle.h"
#include "fixtures/update_fixtures.h"

using namespace drovane::updater;
using namespace drovane::updater::testing;

// Only a lower-case ".app" after a non-empty name counts: upper case, a trailing slash, extra
// letters, no dot or a bare ".app" all fail.
TEST(Bundle, AppExtensionIsExact) {
  EXPECT_TRUE(drovane::base::has_app_extension("/Applications/Drovane.app"));
  EXPECT_TRUE(drovane::base::has_app_extension("x.y.app"));
  EXPECT_FALSE(drovane::base::has_app_extension("/Applications/Drovane.APP"));
  EXPECT_FALSE(drovane::base::has_app_extension("/Applications/Drovane.app/"));
  EXPECT_FALSE(drovane::base::has_app_extension("/Applications/Drovane.apps"));
  EXPECT_FALSE(drovane::base::has_app_extension("/Applications/app"));
  EXPECT_FALSE(drovane::base::has_app_extension("/Applications/.app"));
}

// A missing folder gives no result. A bundle counts only when its name ends in ".app" and
// Contents/MacOS/<name> is a regular file, so the upper-case bundle, the folder-in-place-of-a-file
// and the extensionless folder are all skipped. Each executable name finds its own bundle.
TEST(Bundle, FindAppBundles) {
  TempDir dir("find");
  EXPECT_FALSE(find_app_bundles(dir / "missing", "Drovane").has_value());
  write_file(dir / "Upper.APP/Contents/MacOS/Drovane", "x");
  fs::create_directories(dir / "Folder.app/Contents/MacOS/Drovane");  // a folder, not a file
  write_file(dir / "Plain/Contents/MacOS/Drovane", "x");
  write_file(dir / "Other.app/Contents/MacOS/drovane-service", "x");
  EXPECT_FALSE(find_app_bundles(dir.path(), "Drovane").has_value());
  write_file(dir / "Real.app/Contents/MacOS/Drovane", "x");
  EXPECT_EQ(find_app_bundles(dir.path(), "Drovane"), dir / "Real.app");
  EXPECT_EQ(find_app_bundles(dir.path(), "drovane-service"), dir / "Other.app");
}

// Each case starts from a freshly sealed bundle, changes one thing and expects the exact error
// text; an empty error means the bundle must still verify.
TEST(Bundle, SealTable) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& bundle)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, ""},
      {"file added", [](const fs::path& b) { write_file(b / "Contents/Resources/extra.dylib", "x"); },
       "봉인에 없는 파일: Resources/extra.dylib"},
      {"file changed", [](const fs::path& b) { write_file(b / "Contents/Info.plist", "<plist/>"); },
       "봉인과 내용이 다름: Info.plist"},
      {"executable changed", [](const fs::path& b) { write_file(b / "Contents/MacOS/Drovane", "evil", 0755); },
       "봉인과 내용이 다름: MacOS/Drovane"},
      {"file removed", [](const fs::path& b) { fs::remove(b / "Contents/Resources/strings.txt"); },
       "봉인된 파일 없음: Resources/strings.txt"},
      {"link retargeted",
       [](const fs::path& b) {
         // The link is replaced by one with another target, so its sealed target no longer
         // matches.
         fs::remove(b / "Contents/Resources/current.txt");
         fs::create_symlink("../Info.plist", b / "Contents/Resources/current.txt");
       },
       "봉인과 링크가 다름: Resources/current.txt"},
      {"file replaced by a link",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Info.plist");
         // A sealed regular file replaced by a link pointing outside the bundle is reported as an
         // unsealed link and is not followed.
         fs::create_symlink("/etc/passwd", b / "Contents/Info.plist");
       },
       "봉인에 없는 링크: Info.plist"},
      {"FIFO", [](const fs::path& b) { ::mkfifo((b / "Contents/fifo").c_str(), 0600); }, "허용되지 않은 항목: fifo"},
      {"seal missing", [](const fs::path& b) { fs::remove(b / "Contents/_CodeSignature/CodeSeal"); },
       "봉인 파일이 없거나 읽을 수 없음"},
      {"seal is a link",
       [](const fs::path& b) {
         // The seal moved away and linked back in place is treated like a missing seal, so a seal
         // is never read through a link.
         fs::rename(b / "Contents/_CodeSignature/CodeSeal", b / "seal-elsewhere");
         fs::create_symlink(b / "seal-elsewhere", b / "Contents/_CodeSignature/CodeSeal");
       },
       "봉인 파일이 없거나 읽을 수 없음"},
      {"another team", [](const fs::path& b) { ASSERT_TRUE(write_bundle_seal(b, "OTHERTEAM1").has_value()); },
       "팀 식별자가 다름: OTHERTEAM1"},
      {"seal that climbs out",
       [](const fs::path& b) {
         // A file entry whose path leaves Contents through "../" is refused as a format error on
         // its own line, the third.
         write_file(b / "Contents/_CodeSignature/CodeSeal",
                    "drovane-seal 1\nteam DROVANE0TM\nfile\t" + std::string(64, '0') + "\t../x\n");
       },
       "봉인 형식 오류(3번째 줄)"},
      {"Contents is a link",
       [](const fs::path& b) {
         // Contents replaced by a directory link is refused before any entry is compared.
         fs::rename(b / "Contents", b.parent_path() / "elsewhere");
         fs::create_directory_symlink(b.parent_path() / "elsewhere", b / "Contents");
       },
       "Contents가 폴더가 아님"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("seal");
    // make_bundle writes a seal for the default team; the "another team" case rewrites it for a
    // different team identifier.
    const fs::path b = make_bundle(dir.path(), "Drovane.app", "Drovane", "exe");
    c.change(b);
    auto r = verify_bundle_seal(b, "Drovane");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The seal must list the executable that was asked for: a bundle sealed around one executable
// fails when verified for another name.
TEST(Bundle, SealMustCoverTheNamedExecutable) {
  TempDir dir("seal-exe");
  const fs::path b = make_bundle(dir.path(), "Drovane.app", "Drovane", "exe");
  auto r = verify_bundle_seal(b, "drovane-service");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "실행 파일이 봉인에 없음: MacOS/drovane-service");
}

// A receipt counts only when the file exists, names this package identifier inside, and is a
// regular file; a link fails even when its target is a valid receipt.
TEST(Bundle, InstallReceipt) {
  TempDir dir("receipts");
  const std::string id(kServicePackageId);
  EXPECT_FALSE(has_install_receipt(id, dir.path()));
  write_file(dir / (id + ".plist"),
             "<plist><dict><key>PackageIdentifier</key><string>other.pkg</string></dict></plist>");
  EXPECT_FALSE(has_install_receipt(id, dir.path()));
  write_file(dir / (id + ".plist"),
             "<plist><dict><key>PackageIdentifier</key><string>" + id + "</string></dict></plist>");
  EXPECT_TRUE(has_install_receipt(id, dir.path()));
  fs::rename(dir / (id + ".plist"), dir / "real.plist");
  fs::create_symlink(dir / "real.plist", dir / (id + ".plist"));
  EXPECT_FALSE(has_install_receipt(id, dir.path()));
}
