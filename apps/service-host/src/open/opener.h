#pragma once
// drovane-open: the small launcher the daemon starts the target app through.
// It takes the command line the daemon writes for the system's app opener
//   [-W] [-n] [--env NAME=VALUE]... (APP | -b BUNDLE-ID) [--args ARG...]
// finds the app bundle's executable and runs it as a process of its own, so
// the process carries the app's name; with -W it waits until the app quits.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drovane::service {

struct OpenRequest {
  bool wait = false;                     // -W
  bool new_instance = false;             // -n: every start here is a new instance anyway
  std::vector<std::string> env;          // --env NAME=VALUE, in order
  std::optional<std::string> app;        // a bundle (or executable) path
  std::optional<std::string> bundle_id;  // -b
  std::vector<std::string> app_args;     // everything after --args
  bool operator==(const OpenRequest&) const = default;
};

// args[0] is the opener's own path. Errors are the texts shown to the user.
std::expected<OpenRequest, std::string> parse_open_args(const std::vector<std::string>& args);

// A bundle's executable: Contents/MacOS/ and the bundle's CFBundleExecutable
// from Contents/Info.plist, or the bundle's name without ".app".
std::expected<std::filesystem::path, std::string> bundle_executable(const std::filesystem::path& bundle);

// The first bundle, by name, in the application folders whose Info.plist
// names `bundle_id` as its CFBundleIdentifier.
std::optional<std::filesystem::path> find_bundle_by_id(const std::string& bundle_id,
                                                       const std::vector<std::filesystem::path>& folders);

// "/Applications", then HOME/Applications when HOME is known.
std::vector<std::filesystem::path> application_folders();

// The string value of one key of an Info.plist text.
std::optional<std::string> plist_string(const std::string& plist, const std::string& key);

// The whole run: exit code (0 once the app was started and, with -W, has quit).
int run_opener(const std::vector<std::string>& args);

}  // namespace drovane::service
