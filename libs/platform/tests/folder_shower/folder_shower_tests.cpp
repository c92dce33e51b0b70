#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/platform/fake/folder_shower.h"
#include "drovane/platform/folder_shower.h"
#include "drovane/testing/files.h"

namespace fs = std::filesystem;
using namespace drovane::platform;

namespace {

// Waits for the stand-in to write its report and finish (it renames the report
// into place as its last act).
bool wait_for(const fs::path& p) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TEST(ProgramFolderShower, PassesThePathAsOneArgumentWithoutAShell) {
  const drovane::testing::TempFolder t("drovane-shell");
  fs::path report = t.path() / "report";
  fs::path script = t.path() / "opener";
  {
    std::ofstream s(script);
    // Reads its own standard streams before redirecting for the report.
    s << "#!/bin/sh\n"
      << "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
      << "{ echo \"$#\"; printf '%s\\n' \"$1\" \"$i\" \"$o\" \"$e\"; } > '" << report.string() << ".tmp'\n"
      << "mv '" << report.string() << ".tmp' '" << report.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  // Shell metacharacters and blanks must reach the program untouched.
  std::string folder = (t.path() / "a b;$(touch pwned)'\"").string();
  auto shower = program_folder_shower(script.string());
  ASSERT_TRUE(shower->show_folder(folder));
  ASSERT_TRUE(wait_for(report));
  EXPECT_EQ(drovane::testing::read_text(report), "1\n" + folder + "\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_FALSE(fs::exists(t.path() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(ProgramFolderShower, RefusesRelativePathsAndReportsAMissingProgram) {
  EXPECT_EQ(program_folder_shower("xdg-open")->show_folder("/tmp").error(), EINVAL);
  EXPECT_EQ(program_folder_shower("/bin/true")->show_folder("-h").error(), EINVAL);
  EXPECT_EQ(program_folder_shower("/nonexistent/drovane-opener")->show_folder("/tmp").error(), ENOENT);
}

TEST(FakeFolderShower, RecordsFoldersAndFailsWhenTold) {
  fake::FakeFolderShower fake;
  EXPECT_TRUE(fake.show_folder("/a"));
  fake.fail_with(EACCES);
  EXPECT_EQ(fake.show_folder("/b").error(), EACCES);
  EXPECT_EQ(fake.shown(), std::vector<std::string>{"/a"});
}
