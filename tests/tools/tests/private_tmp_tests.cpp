// tests/tools/with-private-tmp with a build folder under /tmp outside the
// checkout: the command sees its whole build folder (the programs a test
// starts lie anywhere in it) and the working folder, and nothing else of the
// machine's /tmp.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "drovane/testing/files.h"

namespace fs = std::filesystem;
using drovane::testing::TempFolder;
using drovane::testing::write_text;

namespace {

// Runs the command through the wrapper from `cwd`; its exit code.
int run_wrapped(const fs::path& cwd, const fs::path& command) {
  const std::string line = "cd '" + cwd.string() + "' && " + DROVANE_WITH_PRIVATE_TMP + " '" + command.string() + "'";
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(WithPrivateTmp, TheCommandSeesItsWholeBuildFolderAndNothingElseOfTmp) {
  TempFolder build("drovane-build");
  TempFolder elsewhere("drovane-elsewhere");
  TempFolder work("drovane-work");
  write_text(build / "CMakeCache.txt", "");
  const fs::path peer = build / "tests/peers/agent/drovane-test-agent";
  write_text(peer, "a program the test starts");
  write_text(work.path() / "input", "from the working folder");
  write_text(elsewhere.path() / "secret", "another test's file");
  const fs::path command = build / "tests/e2e/nat_e2e_tests";
  write_text(command,
             "#!/bin/sh\n"
             "[ \"$(cat '" +
                 peer.string() +
                 "')\" = 'a program the test starts' ] || exit 3\n"
                 "[ \"$(cat input)\" = 'from the working folder' ] || exit 4\n"
                 "[ ! -e '" +
                 (elsewhere.path() / "secret").string() +
                 "' ] || exit 5\n"
                 "echo written >\"$TMPDIR/mine\" || exit 6\n"
                 "exit 0\n");
  fs::permissions(command, fs::perms(0700));

  EXPECT_EQ(run_wrapped(work.path(), command), 0);
  // What the command wrote in its /tmp stayed there.
  EXPECT_FALSE(fs::exists("/tmp/mine"));
}

// A command outside any build folder still sees its own folder.
TEST(WithPrivateTmp, ACommandOutsideABuildFolderSeesItsOwnFolder) {
  TempFolder tools("drovane-tools");
  write_text(tools / "data", "beside the command");
  const fs::path command = tools / "run";
  write_text(command, "#!/bin/sh\n[ \"$(cat '" + (tools / "data").string() + "')\" = 'beside the command' ]\n");
  fs::permissions(command, fs::perms(0700));
  EXPECT_EQ(run_wrapped("/", command), 0);
}
