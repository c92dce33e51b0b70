#include "drovane/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "drovane/base/unique_fd.h"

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

std::optional<std::string> machine_name() {
  char name[HOST_NAME_MAX + 2] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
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
  if (program.empty() || program.front() != '/')
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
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
  auto report_pipe = open_pipe();
  if (!report_pipe) return std::unexpected(report_pipe.error());
  const int report[2] = {(*report_pipe)[0], (*report_pipe)[1]};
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
    close_descriptors_except({report[1]});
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

std::expected<std::array<int, 2>, std::error_code> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::array<int, 2>{fds[0], fds[1]};
}

void close_descriptors_except(std::initializer_list<int> keep) {
  unsigned from = 3;
  for (;;) {
    // The lowest kept descriptor at or above `from`: everything below it goes.
    int next = -1;
    for (int k : keep)
      if (k >= 0 && static_cast<unsigned>(k) >= from && (next < 0 || k < next)) next = k;
    if (next < 0) break;
    if (static_cast<unsigned>(next) > from) (void)::close_range(from, static_cast<unsigned>(next) - 1, 0);
    from = static_cast<unsigned>(next) + 1;
  }
  (void)::close_range(from, ~0u, 0);
}

bool CapturedRun::exited_zero() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<CapturedRun, std::error_code> run_captured(const std::string& program,
                                                         const std::vector<std::string>& args, std::size_t limit) {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return std::unexpected(last_error());
  auto out_pipe = open_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  UniqueFd out_r((*out_pipe)[0]), out_w((*out_pipe)[1]);
  auto err_pipe = open_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  UniqueFd err_r((*err_pipe)[0]), err_w((*err_pipe)[1]);

  auto pid = spawn_clean_child(program, args, nullptr, {null_in.get(), out_w.get(), err_w.get()});
  if (!pid) return std::unexpected(pid.error());
  // Only the child writes now: the pipes end when it (and whatever it left
  // holding them) is gone.
  out_w.reset();
  err_w.reset();
  null_in.reset();

  CapturedRun run;
  struct Stream {
    UniqueFd* fd;
    std::string* text;
  } streams[2] = {{&out_r, &run.out}, {&err_r, &run.err}};
  char buf[4096];
  while (out_r || err_r) {
    pollfd p[2];
    nfds_t n = 0;
    Stream* which[2];
    for (auto& s : streams) {
      if (!*s.fd) continue;
      p[n] = {s.fd->get(), POLLIN, 0};
      which[n++] = &s;
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        which[i]->fd->reset();
        continue;
      }
      std::string& text = *which[i]->text;
      if (text.size() < limit) text.append(buf, std::min(static_cast<std::size_t>(got), limit - text.size()));
    }
  }
  out_r.reset();
  err_r.reset();
  auto status = wait_for_child(*pid);
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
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
