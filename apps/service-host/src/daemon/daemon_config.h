#pragma once
// The daemon's times and where it finds its launcher. Every wait of the
// registration loop is a count of `second` steps and every period of the
// device session a duration here, so tests run the same code on short times.
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace drovane::service {

struct DaemonTimes {
  // One step of the loop's waits (30 after missing credentials, 2 after a
  // clean end, 600 after the device limit, 1..60 of back-off).
  std::chrono::milliseconds second{1000};
  // A session that lasted at least this long starts the back-off afresh.
  std::chrono::milliseconds long_session{60000};
  std::chrono::milliseconds discover_answer{10000};  // per gate, from the sent request
  std::chrono::milliseconds register_answer{15000};
  std::chrono::milliseconds heartbeat{30000};
  std::chrono::milliseconds silence_check{15000};  // also the websocket ping period
  std::chrono::milliseconds silence_limit{45000};
  std::chrono::milliseconds stop_poll{500};  // a stop request is seen this fast
  // device_unregister and the closing handshake after it, together.
  std::chrono::milliseconds unregister_close{300};
  // Lines a gate can make the daemon write at will (refused launches,
  // launches, Wake-on-LAN requests): after a burst of kRepeatedLineBurst
  // lines of one kind, one more each this long.
  std::chrono::milliseconds repeated_line_every{10000};
};
inline constexpr std::size_t kRepeatedLineBurst = 10;

struct LaunchSettings {
  std::filesystem::path service_executable;  // where the service host runs from
  std::filesystem::path opener;              // drovane-open, next to it
  // How long a launch waits for the bundle lock (another launch's check, a
  // swap) before it starts the current version without its update check:
  // the check's own limits, 5 s for the manifest and 25 s for the archive.
  std::chrono::milliseconds lock_wait{30000};
};

struct DaemonConfig {
  DaemonTimes times;
  LaunchSettings launch;
};

// The real times, and the launcher beside the running executable.
DaemonConfig default_daemon_config();

}  // namespace drovane::service
