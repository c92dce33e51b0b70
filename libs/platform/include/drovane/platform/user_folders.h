#pragma once
// The user's standard folders (desktop, documents, downloads, pictures, music,
// videos) as the desktop names them. On Linux the names come from the XDG
// user-dirs.dirs file in the user's configuration folder, with the usual
// English folder names when it names none that exists.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drovane::platform {

// Reads one environment variable; the process environment by default, a map
// in tests.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

enum class UserFolder : uint8_t { home = 0, desktop, documents, downloads, pictures, music, videos };
inline constexpr uint8_t kLastUserFolder = static_cast<uint8_t>(UserFolder::videos);

// The value of `variable` in a user-dirs.dirs text, resolved against `home`.
std::optional<std::string> configured_user_dir(std::string_view content, std::string_view variable,
                                               std::string_view home);

// The folder of that kind; the home folder when none qualifies; empty without
// HOME.
std::string user_folder(UserFolder kind, const EnvLookup& env);

}  // namespace drovane::platform
