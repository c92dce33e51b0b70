/*
 * Entry point of drovane-launchctl: runs the tool on the arguments after the program name in the
 * detected context, writes the tool's output to descriptor 1 and its error text to descriptor 2,
 * then exits with its code.
 */
#include <string>
#include <vector>

#include "drovane/base/exit.h"
#include "drovane/base/fd_io.h"
#include "launchctl/launchctl_tool.h"

int main(int argc, char** argv) {
  using namespace drovane::service::launchctl;
  drovane::base::ignore_sigpipe();
  const ToolOutput r = run_tool(std::vector<std::string>(argv + 1, argv + argc), detect_tool_context());
  (void)drovane::base::write_all(1, r.out);
  (void)drovane::base::write_all(2, r.err);
  drovane::base::orderly_exit(r.code);
}
