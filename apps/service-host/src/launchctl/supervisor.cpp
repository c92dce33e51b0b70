/*
 * Keeps jobs without systemd. bootstrap double-forks one detached Supervisor per job that holds an
 * exclusive flock on the job's lock file for its whole life and writes the job's state as a JSON
 * record file; a job is loaded exactly while that lock is held. The other verbs test the lock,
 * read the record, signal the supervisor (SIGTERM for bootout, SIGUSR1 for kickstart, SIGUSR2 for
 * kickstart -k) and then poll the lock or the record until the effect shows or a limit passes.
 */
#include "launchctl/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "drovane/base/process.h"
#include "drovane/base/signal_fd.h"
#include "drovane/base/unique_fd.h"

namespace drovane::service::launchctl {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How long bootstrap waits for the supervisor to come up, and bootout and
// kickstart for it to act.
constexpr auto kStartLimit = 10s;
// Covers the supervisor's wait between SIGTERM and SIGKILL of the program, plus ten seconds of
// margin.
constexpr auto kActLimit = kExitTimeout + 10s;
constexpr auto kPollStep = 20ms;

// Fills `set` with the six signals the supervisor reads; the result is always 0.
int supervisor_signals(sigset_t& set) {
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  return 0;
}

// Nothing of the caller's descriptors stays in a long-lived process but the
// ones given: the caller may be reading our output through pipes and waits
// for their end.
void detach_descriptors(int keep_a, int keep_b) {
  // Standard input, output and error become /dev/null before everything else is closed; if
  // /dev/null cannot be opened they stay as they are.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  base::close_descriptors_except({keep_a, keep_b});
}

// The supervisor itself: runs in the detached grandchild of bootstrap and
// never returns.
class Supervisor {
 public:
  Supervisor(int lock_fd, int ready_fd, JobRecord record, fs::path record_file)
      : lock_fd_(lock_fd), ready_fd_(ready_fd), rec_(std::move(record)), record_file_(std::move(record_file)) {}

  // The signal descriptor comes first; without one the process exits 1 before the ready byte, and
  // bootstrap reports that the supervisor did not start.
  [[noreturn]] void run() {
    sigset_t set;
    supervisor_signals(set);
    sfd_.reset(base::open_signal_fd(set));
    if (!sfd_) ::_exit(1);
    rec_.supervisor_pid = ::getpid();
    // The first record already holds the supervisor's pid and, with RunAtLoad, the program's.
    if (rec_.job.run_at_load) spawn();
    save();
    // Bootstrap returns once the job is loaded (and its program started).
    const char ready = 'R';
    (void)!::write(ready_fd_, &ready, 1);
    ::close(ready_fd_);

    for (;;) {
      // The wait is the time left to the nearer of the pending spawn and the SIGKILL deadline,
      // clamped to 0..60000 ms; -1 waits for a signal alone. A spawn due in 2.5 s gives 2500.
      int timeout = -1;
      for (const auto& t : {spawn_at_, kill_at_}) {
        if (!t) continue;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*t - Clock::now()).count();
        const int left = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      pollfd p{sfd_.get(), POLLIN, 0};
      (void)::poll(&p, 1, timeout);
      while (const auto sig = base::read_signal(sfd_.get())) on_signal(*sig);
      // Children are reaped every pass, whatever woke the poll, since SIGCHLD itself is ignored by
      // on_signal.
      reap();
      const auto now = Clock::now();
      if (spawn_at_ && now >= *spawn_at_) spawn();
      if (kill_at_ && now >= *kill_at_) {
        kill_at_.reset();
        if (rec_.pid) ::kill(*rec_.pid, SIGKILL);
      }
      // save writes only when the record changed.
      save();
    }
  }

 private:
  void on_signal(int sig) {
    switch (sig) {
      case SIGTERM:
      case SIGINT:  // bootout
        // A stop cancels any scheduled restart; with no program running the supervisor ends at
        // once.
        spawn_at_.reset();
        if (!rec_.pid) finish();
        // Only the first stop signals the program and sets the SIGKILL deadline; later SIGTERMs
        // wait for the same exit.
        if (!stopping_) {
          stopping_ = true;
          ::kill(*rec_.pid, SIGTERM);
          kill_at_ = Clock::now() + kExitTimeout;
        }
        break;
      case SIGUSR1:  // kickstart
        // A start asked for while a restart is scheduled happens now, since spawn clears the
        // schedule.
        if (!rec_.pid && !stopping_) spawn();
        break;
      case SIGUSR2:  // kickstart -k
        if (stopping_) break;
        if (!rec_.pid) {
          spawn();
        } else if (!restart_after_exit_) {
          restart_after_exit_ = true;
          ::kill(*rec_.pid, SIGTERM);
          kill_at_ = Clock::now() + kExitTimeout;
        }
        break;
      default:  // SIGCHLD is handled by reap(); SIGHUP does not concern a job
        break;
    }
  }

  void reap() {
    int status = 0;
    pid_t pid;
    // Every exited child is reaped; only the job's own pid changes the state.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (!rec_.pid || pid != *rec_.pid) continue;
      rec_.pid.reset();
      kill_at_.reset();
      rec_.last_exit = base::describe_wait_status(status);
      // An exit during a stop removes the record and ends the supervisor here.
      if (stopping_) finish();
      if (restart_after_exit_) {
        restart_after_exit_ = false;
        // A kickstart -k restart starts at once, without the throttle.
        spawn();
        continue;
      }
      if (restart_wanted(status)) schedule(std::chrono::seconds(rec_.job.throttle_interval));
    }
  }

  bool restart_wanted(int status) const {
    // Only exit status 0 is success; death by a signal counts as failure.
    const bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    switch (rec_.job.keep_alive) {
      case KeepAlive::Never:
        return false;
      case KeepAlive::Always:
        return true;
      case KeepAlive::AfterFailure:
        return !success;
      case KeepAlive::AfterSuccess:
        return success;
    }
    return false;
  }

  // The next start comes no sooner than `interval` after the last one.
  void schedule(std::chrono::seconds interval) { spawn_at_ = std::max(Clock::now(), last_spawn_ + interval); }

  void spawn() {
    spawn_at_.reset();
    last_spawn_ = Clock::now();
    // runs grows for every attempt, failed or not; kickstart watches it to see that an attempt was
    // made.
    ++rec_.runs;
    auto pid = base::spawn_clean_child(rec_.job.arguments.front(), rec_.job.arguments);
    if (pid) {
      rec_.pid = *pid;
      return;
    }
    // A program that cannot be started counts as a failing exit; it is tried
    // again no faster than once a second.
    rec_.last_exit = fmt::format("spawn failed: {}", pid.error().message());
    if (rec_.job.keep_alive == KeepAlive::Always || rec_.job.keep_alive == KeepAlive::AfterFailure)
      schedule(std::chrono::seconds(std::max<std::int64_t>(rec_.job.throttle_interval, 1)));
  }

  void save() {
    // The state print reports is derived from the pid and the schedule just before each write.
    rec_.state = rec_.pid ? "running" : spawn_at_ ? "spawn scheduled" : "not running";
    if (rec_ == saved_) return;
    // Written atomically with mode 0600; when the write fails saved_ keeps its old value, so the
    // next pass tries again.
    if (write_file_atomically(record_file_, record_to_json(rec_), 0600)) saved_ = rec_;
  }

  // The record is removed before the exit releases the lock.
  [[noreturn]] void finish() {
    ::unlink(record_file_.c_str());
    // The lock goes with the process.
    ::_exit(0);
  }

  // Held open and never closed, so the exclusive flock lasts as long as the process.
  int lock_fd_;
  int ready_fd_;
  base::UniqueFd sfd_;
  JobRecord rec_;
  JobRecord saved_;
  fs::path record_file_;
  // Starts at the clock's epoch, so a first scheduled start is due at once.
  Clock::time_point last_spawn_{};
  std::optional<Clock::time_point> spawn_at_, kill_at_;
  bool stopping_ = false;
  bool restart_after_exit_ = false;
};

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

// Waits until `done` holds, polling.
template <class F>
bool wait_for(std::chrono::steady_clock::duration limit, F&& done) {
  // done is tested before the deadline, so a condition already true succeeds even with a zero
  // limit; otherwise it is re-tested every 20 ms.
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace

SupervisedDomain::SupervisedDomain(fs::path state_dir, std::string domain)
    : dir_(std::move(state_dir)), domain_(std::move(domain)) {}

bool SupervisedDomain::loaded(const std::string& label) const {
  // No lock file, or a symbolic link in its place, means not loaded.
  base::UniqueFd fd(::open(lock_path(dir_, label).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  // A shared lock is refused only while a supervisor holds its own.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

std::optional<JobRecord> SupervisedDomain::record(const std::string& label) const {
  auto text = read_small_file(record_path(dir_, label));
  // Any read or parse failure gives nullopt.
  if (!text) return std::nullopt;
  return record_from_json(*text);
}

ToolOutput SupervisedDomain::bootstrap(const AgentJob& job, const fs::path& plist) {
  auto failed = [&](std::string why) {
    return ToolOutput::fail(kExitBootstrap, fmt::format("Bootstrap failed: {}", why));
  };
  if (auto made = ensure_state_dir(dir_); !made) return failed(made.error());
  base::UniqueFd lock(::open(lock_path(dir_, job.label).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return failed(fmt::format("{}: {}", lock_path(dir_, job.label).string(), os_error(errno)));
  // A query holds a shared lock for a moment; a supervisor holds it for good.
  const bool got = wait_for(200ms, [&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0; });
  if (!got) return failed(fmt::format("service {:?} is already loaded in {}", job.label, domain_));
  ::unlink(record_path(dir_, job.label).c_str());

  auto ready = base::open_pipe();
  if (!ready) return failed(ready.error().message());
  base::UniqueFd ready_r((*ready)[0]), ready_w((*ready)[1]);
  JobRecord rec;
  // Stored absolute, because the supervisor runs in / and print shows the path.
  rec.plist = fs::absolute(plist).string();
  rec.job = job;

  // The supervisor's signals stay blocked from the fork on; it reads them
  // through a signal descriptor.
  sigset_t set, old;
  supervisor_signals(set);
  ::sigprocmask(SIG_BLOCK, &set, &old);
  const pid_t middle = ::fork();
  if (middle == 0) {
    // Its own session, and a grandchild that nobody waits for: the
    // supervisor outlives the caller and belongs to no terminal.
    ::setsid();
    // The supervisor keeps only the lock and the pipe's write end; the inherited lock descriptor
    // shares the flock taken above.
    detach_descriptors(lock.get(), ready_w.get());
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t supervisor = ::fork();
    if (supervisor == 0) {
      // Leaves the caller's working folder, so the supervisor does not keep it in use.
      if (::chdir("/") != 0) ::_exit(1);
      Supervisor(lock.get(), ready_w.get(), std::move(rec), record_path(dir_, job.label)).run();
    }
    ::_exit(supervisor < 0 ? 1 : 0);
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (middle < 0) return failed(os_error(errno));
  int status = 0;
  // The middle child exits at once, so this wait is short; EINTR is retried.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // With the parent's write end closed, a supervisor that dies before writing gives end of file
  // instead of a full wait.
  ready_w.reset();
  // Closing this copy keeps the flock, because the supervisor's inherited descriptor refers to the
  // same open file.
  lock.reset();  // the supervisor holds the lock now
  pollfd p{ready_r.get(), POLLIN, 0};
  char byte = 0;
  // Up to ten seconds for the ready byte; a timeout, an end of file or a read error fail the
  // bootstrap.
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count())) != 1 ||
      ::read(ready_r.get(), &byte, 1) != 1)
    return failed("the job's supervisor did not start");
  return ToolOutput::ok();
}

ToolOutput SupervisedDomain::print(const std::string& label, const std::string& target) {
  if (!loaded(label)) return ToolOutput::fail(kExitNotFound, not_found_text(label, domain_));
  auto rec = record(label);
  if (!rec) return ToolOutput::fail(kExitFailed, fmt::format("the record of {:?} cannot be read", label));
  // The caller's target text and the supervisor's pid go into the printed description.
  return ToolOutput::ok(format_print(target, *rec, fmt::format("drovane-launchctl (pid {})", rec->supervisor_pid)));
}

ToolOutput SupervisedDomain::bootout(const std::string& label) {
  if (!loaded(label))
    return ToolOutput::fail(kExitNotLoaded,
                            fmt::format("Boot-out failed: service {:?} is not loaded in {}", label, domain_));
  auto rec = record(label);
  // A pid of 0 or 1 in the record is never signalled.
  if (!rec || rec->supervisor_pid <= 1 || ::kill(rec->supervisor_pid, SIGTERM) != 0)
    return ToolOutput::fail(kExitFailed,
                            fmt::format("Boot-out failed: the supervisor of {:?} cannot be reached", label));
  // Done only when the lock is free, that is when the supervisor has exited.
  if (!wait_for(kActLimit, [&] { return !loaded(label); }))
    return ToolOutput::fail(kExitFailed, fmt::format("Boot-out failed: {:?} did not stop in time", label));
  return ToolOutput::ok();
}

ToolOutput SupervisedDomain::kickstart(const std::string& label, bool kill_running) {
  if (!loaded(label)) return ToolOutput::fail(kExitNotFound, not_found_text(label, domain_));
  auto rec = record(label);
  if (!rec || rec->supervisor_pid <= 1)
    return ToolOutput::fail(kExitFailed, fmt::format("Kickstart failed: the record of {:?} cannot be read", label));
  // Without -k, a running program means nothing to do and nothing is signalled.
  if (rec->pid && !kill_running) return ToolOutput::ok();
  const std::uint64_t runs = rec->runs;
  if (::kill(rec->supervisor_pid, kill_running ? SIGUSR2 : SIGUSR1) != 0)
    return ToolOutput::fail(kExitFailed,
                            fmt::format("Kickstart failed: the supervisor of {:?} cannot be reached", label));
  bool gone = false;
  // Succeeds once the record's run count passes the one read before the signal: with runs at 3,
  // the wait ends when the record shows 4.
  const bool started = wait_for(kActLimit, [&] {
    // A supervisor that ends during the wait also stops the polling, but counts as a failed start.
    if (!loaded(label)) return gone = true;
    auto now = record(label);
    return now && now->runs > runs;
  });
  if (!started || gone)
    return ToolOutput::fail(kExitFailed, fmt::format("Kickstart failed: {:?} did not start", label));
  return ToolOutput::ok();
}

}  // namespace drovane::service::launchctl
