/*
 * Starts an app in the manner of the macOS `open` command. run_opener parses the arguments and
 * finds the target either by bundle identifier in the application folders or by path. A bundle
 * folder is resolved to the program named in its Info.plist, which is read by a small text scan,
 * not an XML parser. The program is spawned with the caller's environment plus any --env
 * overrides; with -W the tool waits for it. The exit code is 0 once the program started and 1 on
 * any error before that.
 */
#include "open/opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/small_files.h"
#include "drovane/base/fd_io.h"
#include "drovane/base/process.h"

// The process environment, copied and filtered in run_opener.
extern char** environ;

namespace drovane::service {
namespace fs = std::filesystem;

namespace {

// Replaces the five XML entities; an unknown one such as "&foo;" is kept as written. For "a&amp;b"
// the match adds "&" and skips the entity's size minus one (the loop adds one more), giving "a&b".
std::string xml_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      const struct {
        std::string_view entity, text;
      } kEntities[] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
      bool done = false;
      for (const auto& e : kEntities) {
        if (s.substr(i).starts_with(e.entity)) {
          out += e.text;
          i += e.entity.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += s[i];
  }
  return out;
}

// Messages go to standard error with the tool's prefix; a failed write is ignored.
void say(std::string_view text) { (void)base::write_all(2, fmt::format("drovane-open: {}\n", text)); }

}  // namespace

std::expected<OpenRequest, std::string> parse_open_args(const std::vector<std::string>& args) {
  OpenRequest r;
  // Index 0 is the program name.
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after --args goes to the app untouched, even words that look like options.
    if (a == "--args") {
      r.app_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // Options may come before or after the app, e.g. open -W X.app --args -v sets wait, app X.app
    // and app_args [-v].
    if (a == "-W") {
      r.wait = true;
    } else if (a == "-n") {
      r.new_instance = true;
    } else if (a == "--env" || a == "-b") {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} 뒤에 값이 없음", a));
      const std::string& v = args[++i];
      if (a == "--env") {
        const auto eq = v.find('=');
        // The name must be non-empty: "=x" and "x" are refused, while "X=" is allowed and sets an
        // empty value.
        if (eq == std::string::npos || eq == 0) return std::unexpected(fmt::format("--env 값은 NAME=VALUE: {}", v));
        r.env.push_back(v);
      } else {
        // An app path and -b exclude each other, as do two of either kind.
        if (r.app || r.bundle_id) return std::unexpected("열 앱은 하나만");
        r.bundle_id = v;
      }
    } else if (a.starts_with("-")) {
      return std::unexpected(fmt::format("모르는 옵션: {}", a));
    } else {
      if (r.app || r.bundle_id) return std::unexpected("열 앱은 하나만");
      r.app = a;
    }
  }
  if (!r.app && !r.bundle_id) return std::unexpected("열 앱이 없음");
  return r;
}

std::optional<std::string> plist_string(const std::string& plist, const std::string& key) {
  // A plain text search: it takes the first <key> tag with this name, skips white space, and
  // accepts only a <string> value right after it, so a <true/> or <array> value gives nothing.
  const std::string tag = "<key>" + key + "</key>";
  const auto k = plist.find(tag);
  if (k == std::string::npos) return std::nullopt;
  size_t p = k + tag.size();
  while (p < plist.size() && (plist[p] == ' ' || plist[p] == '\t' || plist[p] == '\n' || plist[p] == '\r')) ++p;
  constexpr std::string_view kOpen = "<string>", kClose = "</string>";
  if (std::string_view(plist).substr(p, kOpen.size()) != kOpen) return std::nullopt;
  p += kOpen.size();
  const auto end = plist.find(kClose, p);
  if (end == std::string::npos) return std::nullopt;
  // The text up to the next </string> is unescaped, e.g. "R&amp;D" gives "R&D".
  return xml_unescape(std::string_view(plist).substr(p, end - p));
}

std::expected<fs::path, std::string> bundle_executable(const fs::path& bundle) {
  // Without an Info.plist or its CFBundleExecutable key, the name defaults to the bundle's stem,
  // e.g. /Applications/Foo.app gives Foo.
  std::string name = bundle.stem().string();
  if (auto plist = read_small_file(bundle / "Contents" / "Info.plist")) {
    if (auto exe = plist_string(*plist, "CFBundleExecutable")) name = *exe;
  }
  // The name is a file in Contents/MacOS, never a path elsewhere.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::unexpected(fmt::format("앱 실행 파일 이름이 잘못됨: {}", name));
  fs::path exe = bundle / "Contents" / "MacOS" / name;
  struct stat st {};
  // The program must be a regular file this process may execute. stat follows links, so a link to
  // such a file is accepted.
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(exe.c_str(), X_OK) != 0)
    return std::unexpected(fmt::format("앱 실행 파일이 없음: {}", exe.string()));
  return exe;
}

std::optional<fs::path> find_bundle_by_id(const std::string& bundle_id, const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    std::vector<fs::path> bundles;
    // A folder that cannot be read, or an error partway through, ends that listing; bundles
    // already seen are still checked.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (base::has_app_extension(it->path())) bundles.push_back(it->path());
    // Sorting makes the choice repeatable when several bundles share an identifier: the first by
    // path wins, and earlier folders win over later ones.
    std::sort(bundles.begin(), bundles.end());
    for (const auto& b : bundles) {
      auto plist = read_small_file(b / "Contents" / "Info.plist");
      if (plist && plist_string(*plist, "CFBundleIdentifier") == bundle_id) return b;
    }
  }
  return std::nullopt;
}

std::vector<fs::path> application_folders() {
  // /Applications is searched before the home folder's Applications; without a home folder, only
  // /Applications is searched.
  std::vector<fs::path> out{"/Applications"};
  if (auto home = base::home_dir()) out.push_back(*home / "Applications");
  return out;
}

int run_opener(const std::vector<std::string>& args) {
  auto req = parse_open_args(args);
  if (!req) {
    say(req.error());
    return 1;
  }
  fs::path bundle;
  if (req->bundle_id) {
    auto found = find_bundle_by_id(*req->bundle_id, application_folders());
    if (!found) {
      say(fmt::format("번들 ID의 앱을 찾을 수 없음: {}", *req->bundle_id));
      return 1;
    }
    bundle = *found;
  } else {
    // A relative path is resolved against the working folder.
    bundle = fs::absolute(*req->app);
  }
  fs::path exe;
  std::error_code ec;
  // A folder is treated as a bundle, and a regular executable file is run directly; anything else
  // is an error. Both checks follow links.
  if (fs::is_directory(bundle, ec)) {
    auto e = bundle_executable(bundle);
    if (!e) {
      say(e.error());
      return 1;
    }
    exe = *e;
  } else if (fs::is_regular_file(bundle, ec) && ::access(bundle.c_str(), X_OK) == 0) {
    exe = bundle;  // a bare program stands for itself
  } else {
    say(fmt::format("앱이 없음: {}", bundle.string()));
    return 1;
  }

  std::vector<std::string> env;
  // Each inherited variable is kept unless --env names it. Names are compared with their '='
  // included, so PATH does not match PATHX. An entry without '=' gives an empty name, matches
  // nothing, and is kept.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(req->env.begin(), req->env.end(), [&](const std::string& v) {
      return std::string_view(v).substr(0, v.find('=') + 1) == name;
    });
    if (!replaced) env.emplace_back(entry);
  }
  // The --env values come last, in the order given.
  env.insert(env.end(), req->env.begin(), req->env.end());
  // argv[0] is the program's full path.
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), req->app_args.begin(), req->app_args.end());
  auto pid = base::spawn_clean_child(exe.string(), argv, &env);
  if (!pid) {
    say(fmt::format("{} 실행 실패: {}", exe.string(), pid.error().message()));
    return 1;
  }
  // The child's exit status is not passed on: the tool returns 0 whether or not it waited.
  if (req->wait) (void)base::wait_for_child(*pid);
  return 0;
}

}  // namespace drovane::service
