#pragma once
// The per-user launch agent that runs the daemon: its identity, the property
// list the settings window installs, and the questions and changes that go
// through launchctl (here our own drovane-launchctl, installed beside the
// service host; nothing talks to the service manager directly).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::service {

inline constexpr std::string_view kAgentLabel = "kr.co.quillbex.drovane.agent";
// The package and bundle identifier of the service host's application.
inline constexpr std::string_view kHostBundleId = "kr.co.quillbex.drovane.host";
inline constexpr std::string_view kLaunchctlName = "drovane-launchctl";

// What the settings window shows about the agent.
enum class ServiceStatus : std::uint8_t {
  NotInstalled = 0,  // no property list (or no HOME) and not running
  Running = 1,       // the service manager reports it running, file or not
  Installed = 2,     // the property list exists, the service is not running
};

// HOME/Library/LaunchAgents/<label>.plist; nothing without HOME.
std::optional<std::filesystem::path> agent_plist_path();
// "gui/<real user id>".
std::string gui_domain();
// "gui/<uid>/<label>".
std::string agent_service_target();

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;"; nothing else.
std::string escape_plist_text(std::string_view text);

// The whole property list for the agent that runs `executable --start`. The
// path is written as text (invalid UTF-8 bytes become U+FFFD), escaped.
std::string agent_plist_text(const std::filesystem::path& executable);

// The launchctl program: drovane-launchctl beside the running executable,
// unless one was set (the settings driver and tests install a service host
// that is not the running program, or a recording stand-in).
void set_launchctl_program(std::filesystem::path program);
std::filesystem::path launchctl_program();

// Runs launchctl with `args`: its output (decoded, invalid bytes replaced,
// trimmed) when it exits with 0; else its error output, or its output when
// the error output is empty; "launchctl 실행 실패: {}" when it cannot run.
std::expected<std::string, std::string> run_launchctl(const std::vector<std::string>& args);

// A `print` output says the service runs: one line, trimmed, reads exactly
// "state = running" (a line feed may have a carriage return before it).
bool print_shows_running(std::string_view output);

// What one `print` of the service target tells.
enum class AgentState {
  NotLoaded,  // print failed: the service manager does not know the agent
  Loaded,     // known, but not running (stopped, or waiting to restart)
  Running,
};
AgentState agent_state();
bool is_agent_running();

// 2 when the property list exists, else 0; 1 when the agent runs.
ServiceStatus is_agent_installed();

// `enable` with the service target (its result ignored), then `bootstrap`
// with the domain and the property list path: that result.
std::expected<void, std::string> enable_and_bootstrap_agent(const std::filesystem::path& plist);

}  // namespace drovane::service
