#pragma once
// drovane-launchctl's reader of launch-agent property lists: the XML form
// (plist version 1.0) with dict, array, key, string, integer, real, date,
// data, true and false, and the job a property list describes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::service::launchctl {

struct PlistValue {
  enum class Kind : std::uint8_t { String, Integer, Real, Date, Data, Bool, Array, Dict };
  Kind kind = Kind::String;
  std::string text;               // String; Real, Date and Data as written
  std::int64_t integer = 0;       // Integer
  bool boolean = false;           // Bool
  std::vector<PlistValue> items;  // Array elements; Dict values
  std::vector<std::string> keys;  // Dict keys, one per value, in order

  const PlistValue* find(std::string_view key) const;  // Dict only
};

// Largest property list read; a launch agent's is well under a kilobyte.
inline constexpr std::size_t kMaxPlistBytes = 256 * 1024;
// Deepest nesting of dicts and arrays.
inline constexpr int kMaxPlistDepth = 32;

// The one value inside <plist>. The text must be UTF-8; entities (&amp;
// &lt; &gt; &quot; &apos; and character references) are decoded; comments,
// processing instructions and the DOCTYPE are skipped. A duplicate key in a
// dict is refused. Errors name the byte offset.
std::expected<PlistValue, std::string> parse_plist(std::string_view text);

// When the job's program is started again after it ended.
enum class KeepAlive : std::uint8_t {
  Never,         // KeepAlive absent or false
  Always,        // KeepAlive true
  AfterFailure,  // KeepAlive {SuccessfulExit: false}: after a non-zero exit or a signal
  AfterSuccess,  // KeepAlive {SuccessfulExit: true}: after exit status 0
};

struct AgentJob {
  std::string label;
  std::vector<std::string> arguments;  // arguments[0] is the program, an absolute path
  bool run_at_load = false;
  KeepAlive keep_alive = KeepAlive::Never;
  std::int64_t throttle_interval = 10;  // seconds between two starts at least
  bool operator==(const AgentJob&) const = default;
};

inline constexpr std::int64_t kMaxThrottleInterval = 86400;

// A label names files of ours: 1 to 255 of A-Z a-z 0-9 . _ -, not starting
// with a dot or a hyphen.
bool is_valid_label(std::string_view label);

// The job of a parsed property list: Label, ProgramArguments (strings, the
// first an absolute path), RunAtLoad, KeepAlive (a bool, or a dict holding
// only SuccessfulExit) and ThrottleInterval (0 to a day); other keys are
// not this tool's business and are skipped. A Program key is refused: the
// program is the first of ProgramArguments.
std::expected<AgentJob, std::string> job_from_plist(const PlistValue& root);

// Reads and parses the file (a regular file of at most kMaxPlistBytes).
std::expected<AgentJob, std::string> read_agent_job(const std::filesystem::path& path);

// "successful exit false" and the like, for print.
std::string_view keep_alive_text(KeepAlive k);

}  // namespace drovane::service::launchctl
