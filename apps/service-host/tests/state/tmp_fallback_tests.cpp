// Without HOME the data folder hangs from /tmp, where other users can plant
// folders and links first. This binary runs with a private /tmp (its own
// mount namespace) so it can plant them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "state/stored_state.h"

using namespace drovane::service;
namespace fs = std::filesystem;

namespace {

const fs::path kDir = "/tmp/Library/Application Support/Drovane/service";
const Creds kCreds{"u", "p", "a", "dev-1", "", ""};

// Reads the mode with lstat, so a symlink reports its own bits rather than its target's; masking
// with 07777 keeps the permission and special bits, and a missing path gives 0, which fails every
// mode check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class TmpFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests delete and plant entries directly in /tmp, so they stop unless the private-tmp
    // wrapper has set this variable to "1".
    ASSERT_EQ(std::getenv("DROVANE_PRIVATE_TMP"), std::string("1")) << "must run under with-private-tmp";
    // With HOME unset, service_data_dir falls back to kDir under /tmp.
    unsetenv("HOME");
    fs::remove_all("/tmp/Library");
    fs::remove_all("/tmp/elsewhere");
  }
};

}  // namespace

TEST_F(TmpFallback, CredsGoBelowTmpPrivately) {
  EXPECT_EQ(service_data_dir(), kDir);
  auto r = save_creds(kCreds);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The file must be 0600, and every folder created on the way down, from /tmp/Library to kDir,
  // must be 0700.
  EXPECT_EQ(mode_of(kDir / "creds.bin"), 0600u);
  EXPECT_EQ(mode_of(kDir), 0700u);
  for (const char* d : {"/tmp/Library", "/tmp/Library/Application Support", "/tmp/Library/Application Support/Drovane"})
    EXPECT_EQ(mode_of(d), 0700u) << d;
  EXPECT_EQ(*load_creds(), kCreds);
}

TEST_F(TmpFallback, PlantedLinkIsNeverFollowed) {
  // A link is planted once at the top level and once at the deepest parent, so each level of the
  // path is shown to be checked.
  const std::string links[] = {"/tmp/Library", "/tmp/Library/Application Support/Drovane"};
  for (const auto& link : links) {
    fs::remove_all("/tmp/Library");
    fs::remove_all("/tmp/elsewhere");
    fs::create_directories("/tmp/elsewhere");
    fs::create_directories(fs::path(link).parent_path());
    fs::create_directory_symlink("/tmp/elsewhere", link);
    auto r = save_creds(kCreds);
    ASSERT_FALSE(r.has_value()) << link;
    EXPECT_TRUE(r.error().starts_with("디렉터리 생성 실패: ")) << r.error();
    // Nothing was written through the link.
    EXPECT_TRUE(fs::is_empty("/tmp/elsewhere")) << link;
    // Reading does not follow it either.
    std::ofstream("/tmp/elsewhere/creds.bin") << "evil\nevil\nevil\nevil";
    // Loading also fails, even though a credentials file now waits at the link's target.
    EXPECT_FALSE(load_creds().has_value()) << link;
  }
}

TEST_F(TmpFallback, FolderOfAnotherUserIsRefused) {
  fs::create_directories("/tmp/Library");
  fs::permissions("/tmp/Library", fs::perms(0777));
  // The folder is handed to another uid while left world-writable, so only its ownership makes it
  // unacceptable.
  ASSERT_EQ(chown("/tmp/Library", 4242, 4242), 0);
  auto r = save_creds(kCreds);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "디렉터리 생성 실패: Permission denied");
  // Creation stops at the refused folder and goes no deeper.
  EXPECT_FALSE(fs::exists("/tmp/Library/Application Support"));
}
