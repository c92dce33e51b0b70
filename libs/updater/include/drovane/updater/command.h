#pragma once
// Running a helper program (pgrep) and collecting what it printed.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace drovane::updater {

// A program given by its absolute path (never looked up through PATH) and its
// arguments, without the program name.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

struct CapturedRun {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // standard output, at most the capture cap
  std::string err;      // standard error, at most the capture cap
};

// Runs the command and waits for it. Standard input is /dev/null; the child
// inherits no other descriptor of ours and starts with every signal unblocked
// and at its default action, whatever this process blocked or ignored. Output
// beyond `capture_cap` bytes per stream is read and dropped. The error is the
// errno of a start that failed (ENOENT for a missing program, for instance).
std::expected<CapturedRun, int> run_captured(const Command& command, std::size_t capture_cap = 1 << 20);

// True when the wait status is a normal exit with the given code.
bool exited_with(int wait_status, int code);

}  // namespace drovane::updater
