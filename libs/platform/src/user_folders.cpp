/*
 * Finds the path of one of the user's standard folders (desktop, documents, downloads and so on),
 * with environment reads passed in as an `EnvLookup` so callers can supply their own.
 * `user_folder` reads `user-dirs.dirs` from `XDG_CONFIG_HOME` (or `~/.config`) and parses it with
 * `configured_user_dir`. It then adds the kind's default names under `HOME`. The first candidate
 * that exists as a directory and differs from `HOME` wins; otherwise `HOME` itself is returned.
 */
#include "drovane/platform/user_folders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "drovane/base/utf8.h"

namespace drovane::platform {

// The returned lookup reads the real process environment and gives nullopt for an unset variable.
EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

struct UserFolderKind {
  const char* variable;
  std::vector<const char*> defaults;
};

const UserFolderKind& user_folder_kind(UserFolder kind) {
  static const UserFolderKind kinds[] = {
      {nullptr, {}},
      {"XDG_DESKTOP_DIR", {"Desktop"}},
      {"XDG_DOCUMENTS_DIR", {"Documents"}},
      {"XDG_DOWNLOAD_DIR", {"Downloads"}},
      {"XDG_PICTURES_DIR", {"Pictures"}},
      {"XDG_MUSIC_DIR", {"Music"}},
      {"XDG_VIDEOS_DIR", {"Videos", "Movies"}},
  };
  const auto k = static_cast<uint8_t>(kind);
  // Kinds past `kLastUserFolder` fall back to entry 0, whose null variable makes `user_folder`
  // return home.
  return kinds[k <= kLastUserFolder ? k : 0];
}

bool is_folder(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> configured_user_dir(std::string_view content, std::string_view variable,
                                               std::string_view home) {
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    // The variable must be followed directly by '=', so `XDG_DESKTOP_DIR_X=...` never matches
    // `XDG_DESKTOP_DIR`.
    if (!line.starts_with(variable) || line.size() <= variable.size() || line[variable.size()] != '=') continue;
    std::string_view value = trim(line.substr(variable.size() + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::string resolved;
    if (value.starts_with("$HOME")) {
      // Home "/home/u" and value "$HOME/Desktop" give "/home/u/Desktop"; the 5 skips "$HOME".
      resolved = std::string(home) + std::string(value.substr(5));
    } else if (value.starts_with("/")) {
      resolved = std::string(value);
    } else {
      // Relative values are skipped, so a later line for the same variable can still match.
      continue;
    }
    while (!resolved.empty() && resolved.back() == '/') resolved.pop_back();
    return resolved;
  }
  return std::nullopt;
}

std::string user_folder(UserFolder kind, const EnvLookup& env) {
  auto home_opt = env("HOME");
  if (!home_opt || home_opt->empty()) return {};
  const std::string& home = *home_opt;
  const auto& k = user_folder_kind(kind);
  if (!k.variable) return home;

  std::vector<std::string> candidates;
  std::string config_dir;
  auto xdg = env("XDG_CONFIG_HOME");
  // A relative `XDG_CONFIG_HOME` is ignored in favour of `~/.config`.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/')
    config_dir = *xdg;
  else
    config_dir = home + "/.config";
  std::ifstream f(config_dir + "/user-dirs.dirs", std::ios::binary);
  if (f) {
    std::string content((std::istreambuf_iterator<char>(f)), {});
    // A file that is not valid UTF-8 is ignored as a whole; the defaults are still tried.
    if (base::is_valid_utf8(content)) {
      if (auto c = configured_user_dir(content, k.variable, home)) candidates.push_back(*c);
    }
  }
  for (const char* name : k.defaults) candidates.push_back(home + "/" + name);
  // "$HOME/" strips to exactly home, so it is rejected here rather than chosen.
  for (const auto& c : candidates)
    if (c != home && is_folder(c)) return c;
  return home;
}

}  // namespace drovane::platform
