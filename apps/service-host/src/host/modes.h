#pragma once
// The service host's command line: one executable, three purposes.
#include <optional>
#include <string>
#include <vector>

namespace drovane::service {

enum class ServiceMode {
  Daemon,     // --start anywhere: the unattended-access daemon the launch agent starts
  UpdateNow,  // --update-now (and no --start): a manual update from a terminal
  Settings,   // neither: the settings window
};

struct ModeChoice {
  ServiceMode mode = ServiceMode::Settings;
  // UpdateNow: the argument right after the first --update-now, unless it
  // begins with "--".
  std::optional<std::string> update_base_override;
  bool operator==(const ModeChoice&) const = default;
};

// Every argument is examined whole and case-sensitively, the program path too.
ModeChoice choose_mode(const std::vector<std::string>& args);

// Reports a panic (message and backtrace) as one "panic" entry of the service log.
void install_service_panic_hook();

// main: the process set-up every mode shares, then the chosen mode. Gives the
// exit code.
int run_service_main(int argc, char** argv);

}  // namespace drovane::service
