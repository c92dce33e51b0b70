#include "drovane/base/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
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
                                                        const std::vector<std::string>* env, ChildStdio stdio) {
  if (program.empty() || program.front() != '/') return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Everything the child needs exists before the fork: after it, only
  // async-signal-safe calls.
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
  char* const* child_env = env != nullptr ? envp.data() : environ;
  static const unsigned long kDefaultAction[8] = {};
  sigset_t none;
  sigemptyset(&none);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::error_code(e, std::generic_category()));
  }
  if (pid == 0) {
    // Handled signals return to their default at exec by themselves; ignored
    // ones (SIGPIPE here, and the C library's two internal signals, which a
    // parent started by posix_spawn passes on ignored) would stay ignored, so
    // every one is reset first, through the kernel itself since the library
    // refuses to touch its internal ones; then the mask (SIGTERM/SIGINT in
    // the daemon) is emptied. An all-zero kernel sigaction is SIG_DFL.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) (void)::syscall(SYS_rt_sigaction, sig, kDefaultAction, nullptr, NSIG / 8);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The given streams go to 0, 1 and 2; one that already sits on a low
    // number another stream needs is moved out of the way first.
    auto fail = [&] {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    int from[3] = {stdio.in, stdio.out, stdio.err};
    for (int i = 0; i < 3; ++i) {
      if (from[i] == i) continue;
      for (int j = i + 1; j < 3; ++j) {
        if (from[j] == i && (from[j] = ::fcntl(from[j], F_DUPFD_CLOEXEC, 3)) < 0) fail();
      }
      if (::dup2(from[i], i) < 0) fail();
    }
    // Sockets and files of this process (not all of them are close-on-exec)
    // stay here: only the standard streams and the report pipe go on.
    if (report[1] > 3) (void)::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    (void)::close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0);
    ::execve(program.c_str(), argv.data(), child_env);
    fail();
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    (void)wait_for_child(pid);
    return std::unexpected(std::error_code(child_errno, std::generic_category()));
  }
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
