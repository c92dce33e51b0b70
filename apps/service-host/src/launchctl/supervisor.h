#pragma once
// drovane-launchctl's own job keeper, for systems without a user service
// manager: bootstrap starts a detached supervisor process per job, which
// starts the program, starts it again as KeepAlive and ThrottleInterval say,
// and ends it (and itself) on bootout.
//
// Per job, in the state folder: "<label>.lock", locked by the supervisor for
// its whole life (a lock nobody holds means the job is not loaded, whatever
// files are left), and "<label>.record", the JobRecord it keeps up to date.
// The supervisor listens to signals: SIGTERM unloads (the program gets
// SIGTERM, and SIGKILL after kExitTimeout), SIGUSR1 starts the program now,
// SIGUSR2 ends a running program and starts it again.
#include <chrono>
#include <filesystem>
#include <string>

#include "launchctl/tool_common.h"

namespace drovane::service::launchctl {

// How long a program has to end after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::seconds kExitTimeout{20};

class SupervisedDomain {
 public:
  // `domain` is "gui/<uid>", for texts.
  SupervisedDomain(std::filesystem::path state_dir, std::string domain);

  ToolOutput bootstrap(const AgentJob& job, const std::filesystem::path& plist);
  ToolOutput print(const std::string& label, const std::string& target);
  ToolOutput bootout(const std::string& label);
  ToolOutput kickstart(const std::string& label, bool kill_running);

 private:
  bool loaded(const std::string& label) const;
  std::optional<JobRecord> record(const std::string& label) const;

  std::filesystem::path dir_;
  std::string domain_;
};

}  // namespace drovane::service::launchctl
