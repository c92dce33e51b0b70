#pragma once
// drovane-launchctl on a system where the user's systemd manager runs: a
// loaded job is a user unit written from the property list (RunAtLoad as a
// start at bootstrap, KeepAlive as Restart=, ThrottleInterval as
// RestartSec=, started again at each login while the property list exists).
#include <filesystem>
#include <string>

#include "launchctl/tool_common.h"

namespace drovane::service::launchctl {

// "<label>.service".
std::string unit_name(std::string_view label);

// The unit's text; nothing for a job whose arguments hold a line break
// (a unit file cannot carry one).
std::optional<std::string> systemd_unit_text(const AgentJob& job, const std::filesystem::path& plist);

class SystemdDomain {
 public:
  // `systemctl` is an absolute path; `unit_dir` the user's unit folder;
  // `state_dir` holds the job records (what was loaded, for print).
  SystemdDomain(std::filesystem::path systemctl, std::filesystem::path unit_dir, std::filesystem::path state_dir,
                std::string domain);

  ToolOutput bootstrap(const AgentJob& job, const std::filesystem::path& plist);
  ToolOutput print(const std::string& label, const std::string& target);
  ToolOutput bootout(const std::string& label);
  ToolOutput kickstart(const std::string& label, bool kill_running);

 private:
  bool loaded(const std::string& label) const;
  // systemctl --user with `args`: its output, or its error text.
  std::expected<std::string, std::string> systemctl(std::vector<std::string> args) const;

  std::filesystem::path systemctl_;
  std::filesystem::path unit_dir_;
  std::filesystem::path state_dir_;
  std::string domain_;
};

}  // namespace drovane::service::launchctl
