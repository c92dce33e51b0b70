#pragma once
// Starting the target app for an agent who connects to this computer, and
// reporting the end of that unattended session when the app quits.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/daemon_config.h"
#include "daemon/daemon_lines.h"
#include "drovane/updater/staging.h"

namespace drovane::service {

inline constexpr const char* kTargetBundleId = "kr.co.quillbex.drovane";
inline constexpr const char* kTargetBundleName = "Drovane.app";

// At most this many launched apps are waited for at once; a launch beyond
// them is refused (and logged), as is a second launch for a key whose app
// still runs.
inline constexpr std::size_t kMaxLiveLaunches = 8;

// Whether the target app's command line carries the key as it is: not empty,
// no white space around it (the app trims it), no control character, valid
// UTF-8 and at most base::kPeerTextLimit bytes. Anything else is refused
// before a launch starts anything.
bool is_launchable_key(std::string_view key);

// The keys whose launched apps still run. A claim holds its key until it is
// dropped (when the app has quit, or the launch failed).
class LiveLaunches {
 public:
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    friend class LiveLaunches;
    Claim(LiveLaunches* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    LiveLaunches* owner_ = nullptr;
    std::string key_;
  };
  enum class Refusal { KeyRunning, Full };

  explicit LiveLaunches(std::size_t max) : max_(max) {}
  std::expected<Claim, Refusal> claim(const std::string& key);
  std::size_t count() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
  std::size_t max_;
};

// The daemon's one registry (it outlives every wait thread: never destroyed).
LiveLaunches& live_launches();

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

// One device_launch, on the session's thread: refuses (a line of
// `lines.refused_launches`) a key the command line cannot carry, a key whose
// app still runs and a launch beyond kMaxLiveLaunches; otherwise hands the
// launch to a detached thread of its own and returns at once, so the session
// goes on answering the gate whatever the launch waits for. The launch's
// lines are written or left out together (`lines.launches`).
void launch_target(const LaunchSettings& launch, const std::string& gate, const std::string& key, unsigned slot_no,
                   bool webrtc, DaemonLines& lines);

struct LaunchRequest {
  LaunchSettings launch;
  std::string gate;
  std::string key;
  unsigned slot_no = 0;
  bool webrtc = false;
  bool logged = true;  // false: this launch's lines are left out
};

// The launch thread's work: takes the bundle lock (waiting at most
// `launch.lock_wait`; without it the update check is skipped), runs the
// update check, logs and starts the opener, marks the app as running and
// gives the lock back, then waits for the app's end.
void launch_and_wait(const LaunchRequest& req, LiveLaunches::Claim& live);

// Waits for the opener (it runs as long as the app), ends the launch's
// running mark, logs the end, reports device_session_ended to the gate on a
// fresh connection, then lets the updater restart the daemon when one is due.
// The key's claim is dropped as soon as the app has quit.
void wait_for_target_exit(pid_t child, const std::string& gate, const std::string& key,
                          updater::TargetLaunchMark& running, LiveLaunches::Claim& live, bool logged = true);
// The thread's entry: only calls launch_and_wait (a failure becomes a panic
// report, the daemon lives on).
void target_launch_thread_body(LaunchRequest req, LiveLaunches::Claim live);

}  // namespace drovane::service
