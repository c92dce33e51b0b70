#include "drovane/base/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>

extern char** environ;

namespace drovane::base {
namespace {

std::once_flag g_exe_once;
std::filesystem::path g_exe;

void read_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) g_exe = std::move(p);
}

// Path::parent in the sense the bundle rule needs: nothing above a root or an
// empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  if (p.empty() || !p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

}  // namespace

void remember_executable_path() { std::call_once(g_exe_once, read_executable_path); }

const std::filesystem::path& executable_path() {
  remember_executable_path();
  return g_exe;
}

std::optional<std::filesystem::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return std::nullopt;
  return std::filesystem::path(h);
}

bool has_app_extension(const std::filesystem::path& p) { return p.extension() == ".app"; }

std::optional<std::filesystem::path> enclosing_app_bundle(const std::filesystem::path& executable) {
  auto macos = parent_of(executable);
  if (!macos) return std::nullopt;
  auto contents = parent_of(*macos);
  if (!contents) return std::nullopt;
  auto bundle = parent_of(*contents);
  if (!bundle || !has_app_extension(*bundle)) return std::nullopt;
  return bundle;
}


std::expected<pid_t, std::error_code> spawn_clean_child(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>* env) {
  if (program.empty() || program.front() != '/') return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<std::string> arg_copy = args.empty() ? std::vector<std::string>{program} : args;
  std::vector<char*> argv;
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (env != nullptr) {
    env_copy = *env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  // Sockets and files of this process (not all of them are close-on-exec)
  // stay here.
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return pid;
}

std::expected<int, std::error_code> wait_for_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

}  // namespace drovane::base
