#pragma once
// What the two ways of keeping a job (our own supervisor, or the user's
// systemd manager) share: the tool's result, the job record and the shape of
// `print`.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/small_files.h"
#include "launchctl/plist_reader.h"

namespace drovane::service::launchctl {

// Exit codes, and what a caller sees of them.
inline constexpr int kExitUsage = 64;
inline constexpr int kExitNotFound = 113;  // print, kickstart: no such service
inline constexpr int kExitNotLoaded = 3;   // bootout: nothing to unload
inline constexpr int kExitBootstrap = 5;   // bootstrap refused or failed
inline constexpr int kExitFailed = 1;

struct ToolOutput {
  int code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
  static ToolOutput ok(std::string out = {}) { return {0, std::move(out), {}}; }
  static ToolOutput fail(int code, std::string err) { return {code, {}, std::move(err) + "\n"}; }
};

// What is known of one loaded job: written at bootstrap, and kept up to date
// by the supervisor while it keeps the job.
struct JobRecord {
  std::string plist;  // the property list it was loaded from
  AgentJob job;
  pid_t supervisor_pid = 0;           // 0 when the user's systemd keeps the job
  std::string state = "not running";  // "running", "not running", "spawn scheduled"
  std::optional<pid_t> pid;           // the program's, while it runs
  std::uint64_t runs = 0;             // starts so far
  std::string last_exit;              // empty until the program first ended
  bool operator==(const JobRecord&) const = default;
};

std::string record_to_json(const JobRecord& r);
std::optional<JobRecord> record_from_json(std::string_view text);

// HOME/Library/Caches/drovane-launchctl, made private (0700, ours, not a
// link) when missing.
std::filesystem::path state_dir(const std::filesystem::path& home);
std::expected<void, std::string> ensure_state_dir(const std::filesystem::path& dir);
std::filesystem::path record_path(const std::filesystem::path& dir, std::string_view label);
std::filesystem::path lock_path(const std::filesystem::path& dir, std::string_view label);

// The `print` text: "<target> = {", tab-indented "name = value" lines (the
// state as "state = running" while the program runs), "}". Control
// characters inside values are written as escapes, so every value stays on
// its line.
std::string format_print(const std::string& target, const JobRecord& r, const std::string& keeper);

std::string not_found_text(std::string_view label, std::string_view domain);

}  // namespace drovane::service::launchctl
