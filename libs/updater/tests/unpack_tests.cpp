// Unpacking update archives: a real bundle comes out whole, hostile entries
// are refused with nothing written outside the folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "drovane/updater/bundle.h"
#include "drovane/updater/unpack.h"
#include "fixtures/update_fixtures.h"

using namespace drovane::updater;
using namespace drovane::updater::testing;
using Kind = ZipItem::Kind;

namespace {

// Masks the mode to its low twelve bits, which are the permissions plus the set-id and sticky
// bits. lstat does not follow a final symlink, and if it fails the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// The archive is packed from the source tree, so unpacking must reproduce that tree entry for
// entry: links stay links, modes are kept, contents match, and the bundle's seal still verifies
// afterwards.
TEST(Unpack, ASealedBundleComesOutWhole) {
  TempDir src("unpack-src");
  TempDir dst("unpack-dst");
  make_bundle(src.path(), "Drovane.app", "Drovane", "executable bytes");
  // A relative directory link at the top that resolves inside the tree, like the
  // "Fw.framework/Resources" row of the link table, so it must be accepted.
  fs::create_directory_symlink("Drovane.app/Contents/Resources", src / "resources-link");
  // The archive sits in dst beside apps rather than inside it, so it is not part of the tree
  // compared below.
  const fs::path archive = dst / "a.zip";
  write_file(archive, zip_bytes(zip_items_of(src.path())));

  auto r = unpack_update_archive(archive, dst / "apps");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(tree_of(dst / "apps"), tree_of(src.path()));
  EXPECT_EQ(read_text(dst / "apps/Drovane.app/Contents/MacOS/Drovane"), "executable bytes");
  EXPECT_EQ(mode_of(dst / "apps/Drovane.app/Contents/MacOS/Drovane"), 0755u);
  // The link must come out as a link whose relative target is unchanged, not as a copy of the file
  // it points to.
  EXPECT_EQ(fs::read_symlink(dst / "apps/Drovane.app/Contents/Resources/current.txt"), "strings.txt");
  EXPECT_TRUE(verify_bundle_seal(dst / "apps/Drovane.app", "Drovane").has_value());
}

// Each case packs an archive whose last entry is hostile, sometimes after harmless ones, and
// expects the exact error text. A walk of the whole temporary folder then shows that nothing was
// created beside the stage folder.
TEST(Unpack, HostileEntriesAreRefusedAndNothingLandsOutside) {
  struct Case {
    std::string name;
    std::vector<ZipItem> items;
    std::string error;
  };
  // Dot-dot components are refused even when the path would stay inside. Link targets follow the
  // link_stays_inside rules. An entry that passes through an earlier link or file is refused. A
  // repeated path is refused as a duplicate whatever its kind, even when a directory follows a
  // file of the same name.
  const std::vector<Case> cases = {
      {"dot-dot at the start", {{"../evil.txt", Kind::File, "x"}}, "묶음 항목 경로가 허용되지 않음: ../evil.txt"},
      {"dot-dot inside",
       {{"a/", Kind::Dir}, {"a/../../evil.txt", Kind::File, "x"}},
       "묶음 항목 경로가 허용되지 않음: a/../../evil.txt"},
      {"dot-dot that stays inside is refused too",
       {{"a/../b.txt", Kind::File, "x"}},
       "묶음 항목 경로가 허용되지 않음: a/../b.txt"},
      {"absolute path",
       {{"/tmp/drovane-zip-slip-evil.txt", Kind::File, "x"}},
       "묶음 항목 경로가 허용되지 않음: /tmp/drovane-zip-slip-evil.txt"},
      {"link to an absolute path", {{"etc", Kind::Symlink, "/etc"}}, "묶음 밖을 가리키는 링크: etc → /etc"},
      {"link climbing out",
       {{"a/", Kind::Dir}, {"a/up", Kind::Symlink, "../.."}},
       "묶음 밖을 가리키는 링크: a/up → ../.."},
      {"link with dot-dot after a name",
       {{"a/", Kind::Dir}, {"a/l", Kind::Symlink, "b/../.."}},
       "묶음 밖을 가리키는 링크: a/l → b/../.."},
      {"file through a link inside",
       {{"sub/", Kind::Dir}, {"l", Kind::Symlink, "sub"}, {"l/f.txt", Kind::File, "x"}},
       "묶음 항목이 링크나 파일을 거쳐 감: l/f.txt"},
      {"file through a file",
       {{"f", Kind::File, "x"}, {"f/g", Kind::File, "y"}},
       "묶음 항목이 링크나 파일을 거쳐 감: f/g"},
      {"file over a link", {{"l", Kind::Symlink, "x"}, {"l", Kind::File, "y"}}, "묶음에 같은 항목이 두 번 있음: l"},
      {"same file twice", {{"f", Kind::File, "x"}, {"f", Kind::File, "y"}}, "묶음에 같은 항목이 두 번 있음: f"},
      {"folder over a file", {{"f", Kind::File, "x"}, {"f/", Kind::Dir}}, "묶음에 같은 항목이 두 번 있음: f/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so leftovers from one case cannot hide or cause a failure in
    // the next.
    TempDir outer("zip-slip");
    write_file(outer / "a.zip", zip_bytes(c.items));
    // The destination is two levels deep, so "../evil.txt" or "a/../../evil.txt" would land in
    // stage, which the tree walk flags because that path does not start with "stage/apps".
    auto r = unpack_update_archive(outer / "a.zip", outer / "stage/apps");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // Only the archive and what lies below the folder exist.
    for (const auto& p : tree_of(outer.path()))
      EXPECT_TRUE(p == "a.zip" || p == "stage" || p.rfind("stage/apps", 0) == 0) << p;
    EXPECT_FALSE(fs::exists("/tmp/drovane-zip-slip-evil.txt"));
    // Looks one level above the temporary folder, which the tree walk cannot see.
    EXPECT_FALSE(fs::exists(outer.path().parent_path() / "evil.txt"));
  }
}

// Set-id and sticky bits (07000) are stripped and the rest of the mode is kept: 06755 becomes 0755
// and 01640 becomes 0640.
TEST(Unpack, SetIdBitsAreDropped) {
  TempDir dir("unpack-mode");
  write_file(dir / "a.zip", zip_bytes({{"bin/", Kind::Dir, "", 03755},
                                       {"bin/tool", Kind::File, "#!/bin/sh\n", 06755},
                                       {"bin/data", Kind::File, "d", 01640}}));
  ASSERT_TRUE(unpack_update_archive(dir / "a.zip", dir / "out").has_value());
  EXPECT_EQ(mode_of(dir / "out/bin/tool"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/bin/data"), 0640u);
  // Only the high bits are checked for the directory; its permission bits are not asserted.
  EXPECT_EQ(mode_of(dir / "out/bin") & 07000, 0u);
}

TEST(Unpack, CapsOnEntriesAndSize) {
  TempDir dir("unpack-caps");
  std::vector<ZipItem> many;
  for (int i = 0; i < 11; ++i) many.push_back({"f" + std::to_string(i), Kind::File, "x"});
  write_file(dir / "many.zip", zip_bytes(many));
  // The limits are byte cap then entry cap, as the error texts show. Eleven entries fail with a
  // cap of 10 and pass with a cap of 11, so only going past the cap is refused.
  auto r = unpack_update_archive(dir / "many.zip", dir / "out1", {1 << 20, 10});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "묶음 항목이 너무 많음(10개 넘음)");
  EXPECT_TRUE(unpack_update_archive(dir / "many.zip", dir / "out1b", {1 << 20, 11}).has_value());

  // 8 MiB of zeros packs into a few kilobytes; the cap counts what is written.
  write_file(dir / "bomb.zip", zip_bytes({{"zeros", Kind::File, std::string(8 << 20, '\0')}}));
  // The packed file is under 100000 bytes, so a limit on archive size alone would not stop it.
  EXPECT_LT(fs::file_size(dir / "bomb.zip"), 100'000u);
  r = unpack_update_archive(dir / "bomb.zip", dir / "out2", {1 << 20, 100});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "묶음 내용이 너무 큼(1048576바이트 넘음)");
  // A partial file may remain, but writing stops no more than 64 KiB past the 1 MiB cap.
  EXPECT_LE(fs::file_size(dir / "out2/zeros"), (1u << 20) + (1u << 16));

  // The total counts across files.
  write_file(dir / "two.zip",
             zip_bytes({{"a", Kind::File, std::string(600, 'a')}, {"b", Kind::File, std::string(600, 'b')}}));
  // 600 + 600 = 1200 bytes, which is over a 1000-byte cap; with a cap of 1200 the total exactly
  // meets it and passes.
  EXPECT_FALSE(unpack_update_archive(dir / "two.zip", dir / "out3", {1000, 100}).has_value());
  EXPECT_TRUE(unpack_update_archive(dir / "two.zip", dir / "out4", {1200, 100}).has_value());
}

TEST(Unpack, NotAZip) {
  TempDir dir("unpack-bad");
  write_file(dir / "a.zip", "this is not an archive at all");
  auto r = unpack_update_archive(dir / "a.zip", dir / "out");
  ASSERT_FALSE(r.has_value());
  // Garbage bytes must give an error containing this word, while a missing file gives one that
  // starts with the fixed prefix checked below.
  EXPECT_NE(r.error().find("압축"), std::string::npos) << r.error();
  auto missing = unpack_update_archive(dir / "none.zip", dir / "out");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("압축 파일을 열 수 없음: ", 0), 0u) << missing.error();
}

// Rows are link path, target and whether the target resolves inside. The target is resolved from
// the link's parent: from "a/b", "../../x" reaches the root and one more ".." escapes. A ".."
// after a normal name is refused even when the result stays inside ("b/../c"), a leading "./" is
// passed over, and absolute and empty targets are refused.
TEST(Unpack, LinkRuleTable) {
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  };
  const Case cases[] = {
      {"a/b/l", "../x", true},
      {"a/b/l", "../../x", true},
      {"a/b/l", "../../../x", false},
      {"l", "x/y", true},
      {"l", ".", true},
      {"l", "..", false},
      {"a/l", "./../b", true},
      {"a/l", "b/../c", false},
      {"a/l", "/abs", false},
      {"a/l", "", false},
      {"Fw.framework/Versions/Current", "A", true},
      {"Fw.framework/Resources", "Versions/Current/Resources", true},
  };
  for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.link, c.target), c.inside) << c.link << " → " << c.target;
}

// Damaged archives from the fuzzer: an error, never a crash (one of them
// leaves libarchive without an error text).
TEST(Unpack, DamagedArchivesGiveAnError) {
  // Only files whose names start with "finding-" are replayed; other corpus files are skipped.
  const fs::path findings = fs::path(DROVANE_SOURCE_DIR) / "tests/fuzz/corpus/update_archive";
  int seen = 0;
  for (const auto& e : fs::directory_iterator(findings)) {
    if (e.path().filename().string().rfind("finding-", 0) != 0) continue;
    SCOPED_TRACE(e.path().filename().string());
    ++seen;
    TempDir dst("unpack-dst");
    auto r = unpack_update_archive(e.path(), dst / "apps");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
  }
  // Keeps the loop from passing vacuously when the folder holds no findings.
  EXPECT_GE(seen, 1);
}
