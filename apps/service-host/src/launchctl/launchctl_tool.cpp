/*
 * Implements drovane-launchctl's command line. run_tool checks the verb and HOME, then picks the
 * job keeper from the ToolContext: the user's systemd through systemctl when detect_tool_context
 * found a serving user manager, otherwise the tool's own supervised domain. Both domains share the
 * state folder under HOME and go through the same dispatch template, which parses and checks the
 * targets. Any target outside the real user's gui/<uid> domain is turned away before the domain is
 * touched.
 */
#include "launchctl/launchctl_tool.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "drovane/base/process.h"
#include "launchctl/supervisor.h"
#include "launchctl/systemd_domain.h"

namespace drovane::service::launchctl {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: drovane-launchctl <subcommand> ...\n"
    "  bootstrap gui/<uid> <plist>\n"
    "  bootout gui/<uid>/<label>\n"
    "  enable gui/<uid>/<label>\n"
    "  kickstart [-k] gui/<uid>/<label>\n"
    "  print gui/<uid>/<label>\n";

// Every malformed command line ends here, with kExitUsage and the usage text.
ToolOutput usage() { return {kExitUsage, {}, std::string(kUsage)}; }

// Only an absolute value counts: unset, empty or relative values (for example
// XDG_RUNTIME_DIR=run/user) give nullopt.
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return std::nullopt;
  return fs::path(v);
}

// The account database's home for the uid; any lookup error, a missing entry or a null home gives
// nullopt. A record larger than the 16 KiB buffer is an error here, with no retry.
std::optional<fs::path> account_home(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_dir == nullptr)
    return std::nullopt;
  return fs::path(pw.pw_dir);
}

// Compares the files themselves, not the spellings, so /home/a/ and /home/../home/a match; a
// missing path or any error gives false.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Both ways of keeping jobs answer the same four verbs.
template <class Domain>
ToolOutput dispatch(Domain& domain, const std::string& verb, const std::vector<std::string>& args,
                    const ToolContext& ctx) {
  if (verb == "bootstrap") {
    // bootstrap takes exactly the verb, the domain "gui/<uid>" and the property-list path.
    if (args.size() != 3) return usage();
    const auto uid = parse_domain(args[1]);
    if (!uid) return usage();
    if (*uid != ctx.uid)
      return ToolOutput::fail(kExitBootstrap, fmt::format("Bootstrap failed: domain {} is not this user's", args[1]));
    auto job = read_agent_job(args[2]);
    if (!job) return ToolOutput::fail(kExitBootstrap, fmt::format("Bootstrap failed: {}: {}", args[2], job.error()));
    return domain.bootstrap(*job, args[2]);
  }
  // -k is recognised only as the second of exactly three arguments of kickstart; "print -k
  // gui/501/x" keeps kill false, so its three arguments fail the size check below and give usage.
  const bool kill = verb == "kickstart" && args.size() == 3 && args[1] == "-k";
  if (args.size() != (kill ? 3u : 2u)) return usage();
  const auto target = parse_service_target(args.back());
  if (!target) return usage();
  // A target in another user's domain is answered as not found, just like an unknown job.
  if (target->uid != ctx.uid) return ToolOutput::fail(kExitNotFound, not_found_text(target->label, args.back()));
  if (verb == "print") return domain.print(target->label, args.back());
  if (verb == "bootout") return domain.bootout(target->label);
  if (verb == "kickstart") return domain.kickstart(target->label, kill);
  // enable: nothing here ever disables a job, so every job is allowed.
  return ToolOutput::ok();
}

}  // namespace

// "gui/501" gives 501. "gui/", "gui/5x", "gui/-1" and a number too large for uid_t all give
// nullopt, since from_chars must consume every digit and accept no sign for an unsigned type.
std::optional<uid_t> parse_domain(std::string_view text) {
  if (!text.starts_with("gui/")) return std::nullopt;
  const std::string_view digits = text.substr(4);
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return uid;
}

std::optional<ServiceTarget> parse_service_target(std::string_view text) {
  // The search starts after "gui/", so the first slash found ends the uid: "gui/501/com.x.agent"
  // splits into "gui/501" and "com.x.agent". Text shorter than four bytes finds nothing and gives
  // nullopt.
  const size_t slash = text.find('/', 4);
  if (slash == std::string_view::npos) return std::nullopt;
  const auto uid = parse_domain(text.substr(0, slash));
  const std::string_view label = text.substr(slash + 1);
  // A label holding a further slash, such as "a/b", or an empty one after a trailing slash is
  // refused by is_valid_label.
  if (!uid || !is_valid_label(label)) return std::nullopt;
  return ServiceTarget{*uid, std::string(label)};
}

bool user_manager_serves(const std::optional<fs::path>& runtime_dir, const std::optional<fs::path>& home,
                         const std::optional<fs::path>& account) {
  if (!runtime_dir || !home || !account) return false;
  struct stat st {};
  const fs::path socket = *runtime_dir / "systemd" / "private";
  // The manager's private socket must exist and be a socket, not just any file, before HOME is
  // compared.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  return same_folder(*home, *account);
}

ToolContext detect_tool_context() {
  ToolContext ctx;
  ctx.uid = ::getuid();
  ctx.home = base::home_dir();
  // A relative HOME is dropped, so run_tool later refuses every verb.
  if (ctx.home && !ctx.home->is_absolute()) ctx.home.reset();
  // Without a serving user manager, systemctl stays unset and the supervised domain keeps the
  // jobs.
  if (!user_manager_serves(env_path("XDG_RUNTIME_DIR"), ctx.home, account_home(ctx.uid))) return ctx;
  // The first executable candidate wins; when neither is executable, systemctl stays unset though
  // unit_dir is still filled in below.
  for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(candidate, X_OK) == 0) {
      ctx.systemctl = fs::path(candidate);
      break;
    }
  }
  const auto config = env_path("XDG_CONFIG_HOME");
  // HOME is known to be set here, because user_manager_serves required it. With HOME=/home/a and
  // no absolute XDG_CONFIG_HOME, the folder is /home/a/.config/systemd/user.
  ctx.unit_dir = (config ? *config : *ctx.home / ".config") / "systemd" / "user";
  return ctx;
}

ToolOutput run_tool(const std::vector<std::string>& args, const ToolContext& ctx) {
  if (args.empty()) return usage();
  const std::string& verb = args.front();
  // The verb is checked before HOME, so an unknown verb gives usage even when HOME is missing.
  if (verb != "bootstrap" && verb != "bootout" && verb != "enable" && verb != "kickstart" && verb != "print")
    return usage();
  if (!ctx.home) return ToolOutput::fail(kExitFailed, "HOME is not set: this user's jobs cannot be found");
  // The domain name used in the domains' messages, for example "gui/501".
  const std::string domain_text = fmt::format("gui/{}", ctx.uid);
  if (ctx.systemctl) {
    SystemdDomain domain(*ctx.systemctl, ctx.unit_dir, state_dir(*ctx.home), domain_text);
    return dispatch(domain, verb, args, ctx);
  }
  SupervisedDomain domain(state_dir(*ctx.home), domain_text);
  return dispatch(domain, verb, args, ctx);
}

}  // namespace drovane::service::launchctl
