/*
 * Provides what both job keepers share: the JSON form of a JobRecord and its strict reading back,
 * the private state folder, the per-label file names inside it, and the `print` text.
 * record_to_json and record_from_json use one name table for KeepAlive, so the names written are
 * exactly the ones accepted on reading. ensure_state_dir is meant to run before any record or lock
 * file is created in that folder.
 */
#include "launchctl/tool_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace drovane::service::launchctl {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Turns an errno value into its message text through the generic category.
std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// Escapes values so one printed by format_print can never start a new line or carry control bytes.
// For example "a\nb" prints with a literal backslash-n, and byte 0x01 as \x01. Bytes 0x80 and
// above pass through unchanged, so UTF-8 text stays readable.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// One table serves both directions of the KeepAlive name mapping.
constexpr struct {
  KeepAlive value;
  std::string_view name;
} kKeepAliveNames[] = {{KeepAlive::Never, "never"},
                       {KeepAlive::Always, "always"},
                       {KeepAlive::AfterFailure, "after_failure"},
                       {KeepAlive::AfterSuccess, "after_success"}};

}  // namespace

std::string record_to_json(const JobRecord& r) {
  std::string keep_alive;
  // A value missing from the table leaves the name empty, which record_from_json then refuses.
  for (const auto& k : kKeepAliveNames)
    if (k.value == r.job.keep_alive) keep_alive = k.name;
  json j = {{"plist", r.plist},
            {"label", r.job.label},
            {"arguments", r.job.arguments},
            {"run_at_load", r.job.run_at_load},
            {"keep_alive", keep_alive},
            {"throttle_interval", r.job.throttle_interval},
            {"supervisor_pid", r.supervisor_pid},
            {"state", r.state},
            {"pid", r.pid ? json(*r.pid) : json(nullptr)},
            {"runs", r.runs},
            {"last_exit", r.last_exit}};
  // dump(-1) writes one compact line. The replace handler turns invalid UTF-8 in a label or
  // argument into U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<JobRecord> record_from_json(std::string_view text) {
  // Parses without exceptions: malformed text becomes a discarded value, which is refused together
  // with a non-object top level.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // Every field is required: at() throws on a missing key and get() on a wrong type, both as
  // json::exception, so a partial or foreign record yields nothing rather than a half-filled one.
  try {
    JobRecord r;
    r.plist = j.at("plist").get<std::string>();
    r.job.label = j.at("label").get<std::string>();
    r.job.arguments = j.at("arguments").get<std::vector<std::string>>();
    r.job.run_at_load = j.at("run_at_load").get<bool>();
    const auto keep_alive = j.at("keep_alive").get<std::string>();
    bool known = false;
    for (const auto& k : kKeepAliveNames) {
      if (k.name == keep_alive) {
        r.job.keep_alive = k.value;
        known = true;
      }
    }
    if (!known) return std::nullopt;
    r.job.throttle_interval = j.at("throttle_interval").get<std::int64_t>();
    r.supervisor_pid = j.at("supervisor_pid").get<pid_t>();
    r.state = j.at("state").get<std::string>();
    // pid is the only field allowed to be null.
    if (!j.at("pid").is_null()) r.pid = j.at("pid").get<pid_t>();
    r.runs = j.at("runs").get<std::uint64_t>();
    r.last_exit = j.at("last_exit").get<std::string>();
    return r;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// For a HOME of /home/u this gives /home/u/Library/Caches/drovane-launchctl.
fs::path state_dir(const fs::path& home) { return home / "Library" / "Caches" / "drovane-launchctl"; }

std::expected<void, std::string> ensure_state_dir(const fs::path& dir) {
  std::error_code ec;
  // Only the parent is made with create_directories. The folder itself is made by mkdir with 0700,
  // so it is never created with wider rights. An existing folder (EEXIST) is accepted and then
  // checked below.
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.parent_path().string(), ec.message()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", dir.string(), os_error(errno)));
  // The supervisor's lock and record decide what runs: the folder must be
  // this user's own, and not a link to somewhere else.
  struct stat st {};
  // lstat does not follow a link, so a symlink in the folder's place fails S_ISDIR and is refused.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), os_error(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(fmt::format("{}: not a folder of this user", dir.string()));
  // A folder this user owns with other mode bits, e.g. 0755, is narrowed to 0700 instead of
  // refused.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("{}: {}", dir.string(), os_error(errno)));
  return {};
}

fs::path record_path(const fs::path& dir, std::string_view label) { return dir / fmt::format("{}.record", label); }
fs::path lock_path(const fs::path& dir, std::string_view label) { return dir / fmt::format("{}.lock", label); }

std::string format_print(const std::string& target, const JobRecord& r, const std::string& keeper) {
  std::string out = fmt::format("{} = {{\n", printable(target));
  // active count is 1 exactly when a program pid is known.
  out += fmt::format("\tactive count = {}\n", r.pid ? 1 : 0);
  out += fmt::format("\tpath = {}\n", printable(r.plist));
  out += fmt::format("\tstate = {}\n\n", printable(r.state));
  // program is the first argument, or empty for a job with none.
  out += fmt::format("\tprogram = {}\n", r.job.arguments.empty() ? std::string() : printable(r.job.arguments.front()));
  out += "\targuments = {\n";
  for (const auto& a : r.job.arguments) out += fmt::format("\t\t{}\n", printable(a));
  out += "\t}\n\n";
  out += fmt::format("\truns = {}\n", r.runs);
  if (r.pid) out += fmt::format("\tpid = {}\n", *r.pid);
  // An empty last_exit means the program has never ended.
  out += fmt::format("\tlast exit = {}\n", r.last_exit.empty() ? "(never exited)" : printable(r.last_exit));
  out += fmt::format("\trun at load = {}\n", r.job.run_at_load);
  out += fmt::format("\tkeep alive = {}\n", keep_alive_text(r.job.keep_alive));
  out += fmt::format("\tthrottle interval = {}\n", r.job.throttle_interval);
  out += fmt::format("\tkept by = {}\n", printable(keeper));
  out += "}\n";
  return out;
}

std::string not_found_text(std::string_view label, std::string_view domain) {
  // fmt's {:?} writes the label quoted and escaped.
  return fmt::format("Could not find service {:?} in domain {}", label, domain);
}

}  // namespace drovane::service::launchctl
