#pragma once
// Starting the target app for an agent who connects to this computer, and
// reporting the end of that unattended session when the app quits.
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "daemon/daemon_config.h"
#include "drovane/updater/install.h"

namespace drovane::service {

inline constexpr const char* kTargetBundleId = "kr.co.quillbex.drovane";
inline constexpr const char* kTargetBundleName = "Drovane.app";

// The target app's self-remote command line.
std::vector<std::string> target_command_line(const std::string& gate, const std::string& key, bool webrtc);

struct LaunchEnvironment {
  std::optional<std::string> target_app;  // DROVANE_TARGET_APP, used as it is
  bool debug_log = false;                 // DROVANE_DEBUG_LOG set, whatever its value
  static LaunchEnvironment from_process();
};

struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;  // without the program
};

// The opener's command: -W -n [--env DROVANE_DEBUG_LOG=1], then the app (the
// variable's value; else Drovane.app inside or beside the service host's
// bundle, the first that exists; else -b and the bundle id), then --args and
// the target command line.
LaunchCommand build_launch_command(const LaunchSettings& launch, const LaunchEnvironment& env,
                                   const std::vector<std::string>& target_args);

// Program and arguments, each in double quotes (escaped), separated by blanks.
std::string quote_command(const LaunchCommand& cmd);

// One whole launch for a device_launch: logs, starts the opener and, when it
// started, a detached wait thread for it.
void launch_target(const LaunchSettings& launch, const std::string& gate, const std::string& key,
                   unsigned slot_no, bool webrtc);

// The wait thread's work: waits for the opener (it runs as long as the app),
// ends the launch's running mark, logs the end, reports device_session_ended
// to the gate on a fresh connection, then lets the updater restart the daemon
// when one is due.
void wait_for_target_exit(pid_t child, const std::string& gate, const std::string& key,
                          updater::TargetLaunchMark& running);
// The thread's entry: only calls wait_for_target_exit (a failure becomes a
// panic report, the daemon lives on).
void target_wait_thread_body(pid_t child, std::string gate, std::string key, updater::TargetLaunchMark running);

}  // namespace drovane::service
