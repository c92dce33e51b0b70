/*
 * Runs a command with captured output, first building an argv whose first element is the program
 * itself. It also tests whether a wait status reports a normal exit with one given code.
 */
#include "drovane/updater/command.h"

#include <sys/wait.h>

#include "drovane/base/process.h"

namespace drovane::updater {

std::expected<CapturedRun, int> run_captured(const Command& command, std::size_t capture_cap) {
  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto run = base::run_captured(command.program, argv, capture_cap);
  // Only the numeric error value of the base runner's failure is passed on.
  if (!run) return std::unexpected(run.error().value());
  return CapturedRun{run->status, std::move(run->out), std::move(run->err)};
}

bool exited_with(int wait_status, int code) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }

}  // namespace drovane::updater
