/*
 * Carries out the launchctl verbs against the user's systemd manager. Bootstrap turns an AgentJob
 * into a unit file plus a JSON job record, enables the unit and may start it. Print joins that
 * record with live `systemctl show` properties, while kickstart and bootout drive systemctl
 * directly. A job counts as loaded exactly when its unit file exists in the unit folder, so every
 * verb checks that first. Every systemctl call goes through one helper that adds --user and turns
 * a nonzero exit into its trimmed error text.
 */
#include "launchctl/systemd_domain.h"

#include <charconv>

#include <fmt/format.h>

#include "drovane/base/process.h"
#include "drovane/base/text.h"

namespace drovane::service::launchctl {
namespace fs = std::filesystem;

namespace {

// systemd expands specifiers (%) and variables ($) in these values.
std::string unit_escape(std::string_view text) {
  // Doubling is systemd's own escape for both signs, e.g. "50%$HOME" becomes "50%%$$HOME", so the
  // program receives the text unchanged.
  std::string out;
  for (char c : text) {
    if (c == '%')
      out += "%%";
    else if (c == '$')
      out += "$$";
    else
      out += c;
  }
  return out;
}

// Escapes for systemd first, then wraps the argument in double quotes, putting a backslash before
// each quote and backslash. For example a"b% becomes "a\"b%%". This keeps an argument with spaces
// as one word of ExecStart.
std::string quoted_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : unit_escape(arg)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Maps KeepAlive to systemd's Restart= value; the return after the switch covers a value outside
// the four listed ones.
std::string_view restart_policy(KeepAlive k) {
  switch (k) {
    case KeepAlive::Never:
      return "no";
    case KeepAlive::Always:
      return "always";
    case KeepAlive::AfterFailure:
      return "on-failure";
    case KeepAlive::AfterSuccess:
      return "on-success";
  }
  return "no";
}

// "Key=Value" lines of systemctl show.
std::string property(std::string_view shown, std::string_view key) {
  // Returns the value of the first line that is exactly the key followed by '='. For key "Sub",
  // the line "SubState=running" does not match because its fourth character is not '='. A missing
  // key gives an empty string.
  size_t start = 0;
  while (start < shown.size()) {
    size_t end = shown.find('\n', start);
    if (end == std::string_view::npos) end = shown.size();
    const std::string_view line = shown.substr(start, end - start);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    start = end + 1;
  }
  return {};
}

// Parses the whole string or nothing: "12" gives 12, while "", "12a" or an out-of-range value give
// nothing, so a blank systemctl property reads as absent rather than as zero.
template <class T>
std::optional<T> number(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string unit_name(std::string_view label) { return fmt::format("{}.service", label); }

// Each argument is checked for CR and LF because a unit line cannot hold one. The property list
// path gets the same check, but it is only unit-escaped, not quoted, since ConditionPathExists
// takes a bare path.
std::optional<std::string> systemd_unit_text(const AgentJob& job, const fs::path& plist) {
  std::string exec;
  for (const auto& a : job.arguments) {
    if (a.find_first_of("\n\r") != std::string::npos) return std::nullopt;
    exec += (exec.empty() ? "" : " ") + quoted_argument(a);
  }
  const std::string plist_text = plist.string();
  if (plist_text.find_first_of("\n\r") != std::string::npos) return std::nullopt;
  // RestartSec takes throttle_interval as whole seconds; TimeoutStopSec=20 is the same span the
  // supervisor waits (kExitTimeout) before SIGKILL.
  return fmt::format(
      "# Written by drovane-launchctl from the property list below; removed by bootout.\n"
      "[Unit]\n"
      "Description={0}\n"
      // At login the job starts only while its property list is installed.
      "ConditionPathExists={1}\n"
      // Restarts are paced by RestartSec alone, never given up.
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={2}\n"
      "Restart={3}\n"
      "RestartSec={4}\n"
      // Only the program itself is stopped: what it started (a remote
      // session's app) lives on.
      "KillMode=process\n"
      "TimeoutStopSec=20\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      job.label, unit_escape(plist_text), exec, restart_policy(job.keep_alive), job.throttle_interval);
}

SystemdDomain::SystemdDomain(fs::path systemctl, fs::path unit_dir, fs::path state_dir, std::string domain)
    : systemctl_(std::move(systemctl)),
      unit_dir_(std::move(unit_dir)),
      state_dir_(std::move(state_dir)),
      domain_(std::move(domain)) {}

// A filesystem error while checking also reads as not loaded.
bool SystemdDomain::loaded(const std::string& label) const {
  std::error_code ec;
  return fs::is_regular_file(unit_dir_ / unit_name(label), ec);
}

std::expected<std::string, std::string> SystemdDomain::systemctl(std::vector<std::string> args) const {
  // The program path goes in first as argv[0], then --user so every call talks to the user
  // manager; e.g. {"start","x.service"} runs systemctl --user start x.service.
  args.insert(args.begin(), {systemctl_.string(), "--user"});
  auto run = base::run_captured(systemctl_.string(), args);
  // A launch failure is reported with the systemctl path. A nonzero exit yields the stderr text,
  // or the stdout text when stderr is blank.
  if (!run) return std::unexpected(fmt::format("{}: {}", systemctl_.string(), run.error().message()));
  if (run->exited_zero()) return run->out;
  std::string err = base::trim_white_space(run->err);
  return std::unexpected(err.empty() ? base::trim_white_space(run->out) : err);
}

ToolOutput SystemdDomain::bootstrap(const AgentJob& job, const fs::path& plist) {
  auto failed = [&](std::string why) {
    return ToolOutput::fail(kExitBootstrap, fmt::format("Bootstrap failed: {}", why));
  };
  // Refuses a second bootstrap of the same label rather than overwriting a unit that may be
  // running.
  if (loaded(job.label)) return failed(fmt::format("service {:?} is already loaded in {}", job.label, domain_));
  // Made absolute so the unit's ConditionPathExists and the record do not depend on the caller's
  // working folder.
  const fs::path abs_plist = fs::absolute(plist);
  auto text = systemd_unit_text(job, abs_plist);
  if (!text) return failed("a line break in the program's arguments or the path");
  if (auto made = ensure_state_dir(state_dir_); !made) return failed(made.error());
  std::error_code ec;
  fs::create_directories(unit_dir_, ec);
  if (ec) return failed(fmt::format("{}: {}", unit_dir_.string(), ec.message()));
  const fs::path unit = unit_dir_ / unit_name(job.label);
  JobRecord rec;
  rec.plist = abs_plist.string();
  rec.job = job;
  // The record is written before the unit, so once loaded() sees the unit, print can also read the
  // record. The record gets mode 0600 and the unit 0644.
  if (auto w = write_file_atomically(record_path(state_dir_, job.label), record_to_json(rec), 0600); !w)
    return failed(w.error());
  if (auto w = write_file_atomically(unit, *text, 0644); !w) return failed(w.error());
  // After the unit exists, any systemctl failure removes both files and reloads, so the label is
  // no longer loaded and bootstrap can be tried again; errors from the removal are ignored.
  auto undo = [&](std::string why) {
    fs::remove(unit, ec);
    fs::remove(record_path(state_dir_, job.label), ec);
    (void)systemctl({"daemon-reload"});
    return failed(why);
  };
  // daemon-reload has to come before enable, or systemd does not yet know the new unit.
  if (auto r = systemctl({"daemon-reload"}); !r) return undo(r.error());
  if (auto r = systemctl({"enable", unit_name(job.label)}); !r) return undo(r.error());
  // Without RunAtLoad the unit is only enabled, so it first starts at the next login through
  // default.target.
  if (job.run_at_load) {
    if (auto r = systemctl({"start", unit_name(job.label)}); !r) return undo(r.error());
  }
  return ToolOutput::ok();
}

ToolOutput SystemdDomain::print(const std::string& label, const std::string& target) {
  // The record supplies the fixed fields: path, arguments and policies. systemd supplies the live
  // ones, which replace the record's values in this output only and are never written back.
  if (!loaded(label)) return ToolOutput::fail(kExitNotFound, not_found_text(label, domain_));
  auto text = read_small_file(record_path(state_dir_, label));
  auto rec = text ? record_from_json(*text) : std::nullopt;
  if (!rec) return ToolOutput::fail(kExitFailed, fmt::format("the record of {:?} cannot be read", label));
  auto shown = systemctl({"show", unit_name(label),
                          "--property=ActiveState,SubState,MainPID,NRestarts,ExecMainPID,ExecMainCode,ExecMainStatus"});
  if (!shown) return ToolOutput::fail(kExitFailed, shown.error());
  const std::string active = property(*shown, "ActiveState"), sub = property(*shown, "SubState");
  const auto main_pid = number<pid_t>(property(*shown, "MainPID"));
  // Running needs all three conditions: ActiveState active, SubState running and a positive
  // MainPID. SubState auto-restart means a restart is waiting out RestartSec, shown as "spawn
  // scheduled".
  if (active == "active" && sub == "running" && main_pid.value_or(0) > 0) {
    rec->state = "running";
    rec->pid = *main_pid;
  } else {
    rec->state = sub == "auto-restart" ? "spawn scheduled" : "not running";
  }
  // A positive ExecMainPID means the program started at least once, so runs is that first start
  // plus NRestarts, e.g. NRestarts=2 gives 3. Otherwise runs keeps the record's value.
  if (number<pid_t>(property(*shown, "ExecMainPID")).value_or(0) > 0)
    rec->runs = 1 + number<std::uint64_t>(property(*shown, "NRestarts")).value_or(0);
  const std::string code = property(*shown, "ExecMainCode"), status = property(*shown, "ExecMainStatus");
  // ExecMainCode: 1 exited, 2 killed, 3 dumped core (waitid's codes).
  if (code == "1")
    rec->last_exit = fmt::format("exit status: {}", status);
  else if (code == "2" || code == "3")
    rec->last_exit = fmt::format("signal: {}", status);
  return ToolOutput::ok(format_print(target, *rec, fmt::format("systemd --user ({})", unit_name(label))));
}

ToolOutput SystemdDomain::bootout(const std::string& label) {
  if (!loaded(label))
    return ToolOutput::fail(kExitNotLoaded,
                            fmt::format("Boot-out failed: service {:?} is not loaded in {}", label, domain_));
  // disable --now both stops the unit and removes its login link; if it fails, the files stay and
  // the job is still loaded.
  if (auto r = systemctl({"disable", "--now", unit_name(label)}); !r)
    return ToolOutput::fail(kExitFailed, fmt::format("Boot-out failed: {}", r.error()));
  std::error_code ec;
  // Removal errors and the final reload's result are ignored, since the unit has already been
  // stopped and disabled.
  fs::remove(unit_dir_ / unit_name(label), ec);
  fs::remove(record_path(state_dir_, label), ec);
  (void)systemctl({"daemon-reload"});
  return ToolOutput::ok();
}

ToolOutput SystemdDomain::kickstart(const std::string& label, bool kill_running) {
  if (!loaded(label)) return ToolOutput::fail(kExitNotFound, not_found_text(label, domain_));
  // start leaves a running unit alone; restart ends it first.
  if (auto r = systemctl({kill_running ? "restart" : "start", unit_name(label)}); !r)
    return ToolOutput::fail(kExitFailed, fmt::format("Kickstart failed: {}", r.error()));
  return ToolOutput::ok();
}

}  // namespace drovane::service::launchctl
