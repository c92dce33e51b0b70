#pragma once
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace drovane::base {

// The running program's own file, read once. A program that may have its
// bundle swapped under it (the service host's updater renames the live
// `Contents`) calls remember_executable_path() first thing in main, so every
// later question gets the path it was started from, not where the file went.
void remember_executable_path();
// The remembered path (read on first use when nobody remembered it); empty
// when the system would not tell.
const std::filesystem::path& executable_path();

// HOME when it is set and not empty. An empty HOME would turn every path
// below it into one relative to whatever folder the process runs in, so it
// counts as unset.
std::optional<std::filesystem::path> home_dir();

// The machine's name as the system keeps it (its host name); nothing when
// the system would not tell.
std::optional<std::string> machine_name();

// The extension is exactly "app" (case-sensitive); ".app" alone has none.
bool has_app_extension(const std::filesystem::path& p);

// The application bundle an executable sits in: three levels up
// (executable -> MacOS -> Contents -> bundle), when every level exists and the
// bundle's extension is "app". Pure path arithmetic; the disk is not read.
std::optional<std::filesystem::path> enclosing_app_bundle(const std::filesystem::path& executable);

// The descriptors a child gets as its standard input, output and error.
struct ChildStdio {
  int in = 0, out = 1, err = 2;
};

// Starts `program` (an absolute path: never looked up through PATH) with
// `args` (args[0] included) and `env` ("NAME=value" entries; this process's
// environment when absent). The child keeps this process's standard input,
// output and error (or the three of `stdio`) and nothing else: every other
// descriptor is closed, its signal mask is empty and every signal has its
// default action, whatever this process blocks or ignores.
std::expected<pid_t, std::error_code> spawn_clean_child(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>* env = nullptr,
                                                        ChildStdio stdio = {});

// A pipe whose two ends are closed when this process (or a child) starts
// another program: {read end, write end}.
std::expected<std::array<int, 2>, std::error_code> open_pipe();

// Closes every descriptor from 3 up but those in `keep`. Safe between fork
// and exec (no allocation, no lock): a child that goes on without exec (a
// detached supervisor) keeps nothing of its parent it was not given.
void close_descriptors_except(std::initializer_list<int> keep);

// Waits for the child's end, repeating interrupted waits: the wait status, or
// the error.
std::expected<int, std::error_code> wait_for_child(pid_t pid);

// "exit status: 3", "signal: 9 (SIGKILL)", with " (core dumped)" when so.
std::string describe_wait_status(int status);

// What a helper program printed, and how it ended.
struct CapturedRun {
  int status = 0;   // the wait status
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
  bool exited_zero() const;
};

// Starts `program` as spawn_clean_child does (args[0] included, this
// process's environment) with an empty standard input, and waits for its end
// while reading both outputs. Each output keeps at most `limit` bytes; the
// rest is read and dropped so the program never blocks on a full pipe. The
// error is the one that kept the program from starting (or from being
// waited for).
std::expected<CapturedRun, std::error_code> run_captured(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         std::size_t limit = 1 << 20);

}  // namespace drovane::base
