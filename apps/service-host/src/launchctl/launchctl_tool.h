#pragma once
// drovane-launchctl: the launchctl the service host calls, with the verbs
// and outputs it relies on, for this user's own domain "gui/<uid>":
//
//   bootstrap gui/<uid> <plist>         load the job a property list describes
//                                       (and start it when RunAtLoad is true)
//   bootout gui/<uid>/<label>           stop the job and unload it
//   enable gui/<uid>/<label>            allow the job to be loaded
//   kickstart [-k] gui/<uid>/<label>    start a loaded job now; -k ends a
//                                       running program first
//   print gui/<uid>/<label>             describe a loaded job, with the line
//                                       "state = running" while it runs
//
// Where the user's systemd manager runs (for the HOME it serves), jobs are
// handed to it as user units; otherwise the tool keeps them itself (see
// supervisor.h).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launchctl/tool_common.h"

namespace drovane::service::launchctl {

struct ServiceTarget {
  uid_t uid = 0;
  std::string label;
};
// "gui/<uid>", digits only.
std::optional<uid_t> parse_domain(std::string_view text);
// "gui/<uid>/<label>" with a usable label.
std::optional<ServiceTarget> parse_service_target(std::string_view text);

struct ToolContext {
  uid_t uid = 0;                                   // the real user id: the only domain served
  std::optional<std::filesystem::path> home;       // HOME
  std::optional<std::filesystem::path> systemctl;  // set: the user's systemd keeps the jobs
  std::filesystem::path unit_dir;                  // the user's unit folder (with systemctl)
};

// The user manager serves this user: its private socket exists under
// XDG_RUNTIME_DIR, and HOME is the account's home (a job loaded for another
// HOME would find other files than the ones its manager reads).
bool user_manager_serves(const std::optional<std::filesystem::path>& runtime_dir,
                         const std::optional<std::filesystem::path>& home,
                         const std::optional<std::filesystem::path>& account_home);

// From this process: real uid, HOME, and systemctl (/usr/bin or /bin) when
// the user manager serves us.
ToolContext detect_tool_context();

// One run of the tool; `args` without the program name.
ToolOutput run_tool(const std::vector<std::string>& args, const ToolContext& ctx);

}  // namespace drovane::service::launchctl
