#pragma once
// Runs a helper program to its end and keeps what it printed.
#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace drovane::service {

struct CapturedRun {
  int status = 0;     // the wait status
  std::string out;    // standard output, as bytes
  std::string err;    // standard error, as bytes
  bool exited_zero() const;
};

// Starts `program` (an absolute path) with `args` (args[0] included) and this
// process's environment, with an empty standard input, and waits for its end
// while reading both outputs. Each output keeps at most `limit` bytes; the
// rest is read and dropped so the program never blocks on a full pipe. The
// error is the one that kept the program from starting.
std::expected<CapturedRun, std::error_code> run_captured(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         std::size_t limit = 1 << 20);

}  // namespace drovane::service
