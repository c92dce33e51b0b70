// tests/tools/with-private-tmp with a build folder under /tmp outside the
// checkout, called as the tests are (the wrapper first, other wrappers after
// it, the test program last): the program sees its whole build folder (the
// programs a test starts lie anywhere in it) and the working folder, and
// nothing else of the machine's /tmp.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/testing/files.h"

namespace fs = std::filesystem;
using drovane::testing::TempFolder;
using drovane::testing::write_text;

namespace {

// Runs the command line through the wrapper from `cwd`; its exit code.
int run_wrapped(const fs::path& cwd, const std::vector<fs::path>& command) {
  std::string line = "cd '" + cwd.string() + "' && " + DROVANE_WITH_PRIVATE_TMP;
  for (const auto& word : command) line += " '" + word.string() + "'";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_program(const fs::path& p, const std::string& text) {
  write_text(p, "#!/bin/sh\n" + text);
  fs::permissions(p, fs::perms(0700));
}

}  // namespace

TEST(WithPrivateTmp, TheProgramSeesItsWholeBuildFolderAndNothingElseOfTmp) {
  TempFolder build("drovane-build");
  TempFolder wrappers("drovane-wrappers");
  TempFolder elsewhere("drovane-elsewhere");
  TempFolder work("drovane-work");
  write_text(build / "CMakeCache.txt", "");
  const fs::path peer = build / "tests/peers/agent/drovane-test-agent";
  write_text(peer, "a program the test starts");
  write_text(work / "input", "from the working folder");
  write_text(elsewhere / "secret", "another test's file");
  // Another wrapper between this one and the program, as in-netns is.
  const fs::path wrapper = wrappers / "in-something";
  write_program(wrapper, "exec \"$@\"\n");
  const fs::path program = build / "tests/e2e/nat_e2e_tests";
  write_program(program, "[ \"$(cat '" + peer.string() + "')\" = 'a program the test starts' ] || exit 3\n" +
                             "[ \"$(cat input)\" = 'from the working folder' ] || exit 4\n" + "[ ! -e '" +
                             (elsewhere / "secret").string() + "' ] || exit 5\n" +
                             "echo written >\"$TMPDIR/drovane-private-tmp-mark\" || exit 6\n");

  EXPECT_EQ(run_wrapped(work.path(), {wrapper, program}), 0);
  EXPECT_EQ(run_wrapped(work.path(), {program}), 0);
  // What the program wrote in its /tmp stayed there.
  EXPECT_FALSE(fs::exists("/tmp/drovane-private-tmp-mark"));
}

// Run from inside the build folder (ctest runs a test in its binary folder)
// through a wrapper from elsewhere, the program named without a path: the
// working folder brings its whole build folder.
TEST(WithPrivateTmp, TheWorkingFolderBringsItsBuildFolder) {
  TempFolder build("drovane-build");
  TempFolder wrappers("drovane-wrappers");
  write_text(build / "CMakeCache.txt", "");
  const fs::path peer = build / "tests/peers/agent/drovane-test-agent";
  write_text(peer, "a program the test starts");
  write_program(build / "tests/e2e/run", "[ -f '" + peer.string() + "' ]\n");
  write_program(wrappers / "in-something", "exec \"$@\"\n");
  EXPECT_EQ(run_wrapped(build / "tests/e2e", {wrappers / "in-something", "./run"}), 0);
}

// A program outside any build folder still sees its own folder.
TEST(WithPrivateTmp, AProgramOutsideABuildFolderSeesItsOwnFolder) {
  TempFolder tools("drovane-tools");
  write_text(tools / "data", "beside the program");
  write_program(tools / "run", "[ \"$(cat '" + (tools / "data").string() + "')\" = 'beside the program' ]\n");
  EXPECT_EQ(run_wrapped("/", {tools / "run"}), 0);
}
