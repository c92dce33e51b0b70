/*
 * Builds and queries the per-user launch agent. Paths and names come from HOME, the real user id
 * and kAgentLabel. The property list is fixed text around an escaped executable path. Every
 * question or change to the service manager runs the chosen launchctl program through
 * run_launchctl, and that program's path is process-wide state under g_program_mu.
 */
#include "agent/launch_agent.h"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "drovane/base/process.h"
#include "drovane/base/text.h"
#include "drovane/base/utf8.h"

namespace drovane::service {
namespace fs = std::filesystem;

namespace {

// Guards g_program; an empty g_program means the default program beside the running executable.
std::mutex g_program_mu;
std::optional<fs::path> g_program;

std::string lossy_text(std::string_view bytes) { return base::lossy_utf8(bytes); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` ("&" ->
  // "&amp;") is not matched again: "a&&b" becomes "a&amp;&amp;b".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::optional<fs::path> agent_plist_path() {
  auto home = base::home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / fmt::format("{}.plist", kAgentLabel);
}

std::string gui_domain() { return fmt::format("gui/{}", ::getuid()); }

std::string agent_service_target() { return fmt::format("{}/{}", gui_domain(), kAgentLabel); }

std::string escape_plist_text(std::string_view text) {
  std::string out(text);
  // "&" goes first so the ampersands brought in by the later replacements are left alone: "a<b&c"
  // ends as "a&lt;b&amp;c".
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

std::string agent_plist_text(const fs::path& executable) {
  // Argument 0 fills the label, 1 the escaped path and 2 the bundle identifier; the path is
  // decoded lossily, so any bytes in it become valid text.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!-- Drovane 내 PC 원격 대기(설정 창이 만든다). 로그인하면 자동 시작, 비정상 종료 시 다시 띄운다. -->\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{0}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{1}</string>\n"
      "\t\t<string>--start</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<dict>\n"
      "\t\t<key>SuccessfulExit</key>\n"
      "\t\t<false/>\n"
      "\t</dict>\n"
      "\t<key>ThrottleInterval</key>\n"
      "\t<integer>5</integer>\n"
      "\t<key>LimitLoadToSessionType</key>\n"
      "\t<string>Aqua</string>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>AssociatedBundleIdentifiers</key>\n"
      "\t<array>\n"
      "\t\t<string>{2}</string>\n"
      "\t</array>\n"
      "</dict>\n"
      "</plist>\n",
      kAgentLabel, escape_plist_text(lossy_text(executable.native())), kHostBundleId);
}

void set_launchctl_program(fs::path program) {
  std::lock_guard lk(g_program_mu);
  g_program = std::move(program);
}

fs::path launchctl_program() {
  {
    std::lock_guard lk(g_program_mu);
    // Returns a copy while the lock is held; the lock is released before the default path is
    // computed.
    if (g_program) return *g_program;
  }
  // Our own tool beside the service host: never one found through PATH.
  return base::executable_path().parent_path() / kLaunchctlName;
}

std::expected<std::string, std::string> run_launchctl(const std::vector<std::string>& args) {
  const std::string program = launchctl_program().string();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = base::run_captured(program, argv);
  if (!run) return std::unexpected(fmt::format("launchctl 실행 실패: {}", run.error().message()));
  std::string out = base::trim_white_space(lossy_text(run->out));
  if (run->exited_zero()) return out;
  std::string err = base::trim_white_space(lossy_text(run->err));
  // A failed exit prefers the trimmed error output and falls back to standard output, which may
  // itself be empty.
  return std::unexpected(err.empty() ? std::move(out) : std::move(err));
}

bool print_shows_running(std::string_view output) {
  size_t start = 0;
  // `<=` also checks the empty piece after a final line feed, or an empty output; start then
  // passes size and the loop stops. In "pid = 1\nstate = running\r\n" the second line matches once
  // its carriage return is dropped.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (base::trim_white_space(line) == "state = running") return true;
    start = end + 1;
  }
  return false;
}

AgentState agent_state() {
  auto printed = run_launchctl({"print", agent_service_target()});
  // Any failure, launchctl not starting included, reads as NotLoaded.
  if (!printed) return AgentState::NotLoaded;
  return print_shows_running(*printed) ? AgentState::Running : AgentState::Loaded;
}

bool is_agent_running() { return agent_state() == AgentState::Running; }

ServiceStatus is_agent_installed() {
  ServiceStatus status = ServiceStatus::NotInstalled;
  if (auto plist = agent_plist_path()) {
    std::error_code ec;
    // An error from exists counts as no file.
    if (fs::exists(*plist, ec)) status = ServiceStatus::Installed;
  }
  // Running wins over Installed, even when HOME is unknown or the file is gone.
  if (is_agent_running()) status = ServiceStatus::Running;
  return status;
}

std::expected<void, std::string> enable_and_bootstrap_agent(const fs::path& plist) {
  (void)run_launchctl({"enable", agent_service_target()});
  // Only bootstrap's outcome reaches the caller, with launchctl's own message as the error.
  auto booted = run_launchctl({"bootstrap", gui_domain(), plist.string()});
  if (!booted) return std::unexpected(booted.error());
  return {};
}

}  // namespace drovane::service
