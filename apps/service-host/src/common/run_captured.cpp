/*
 * Spawns a helper with /dev/null as input and one pipe for each output. It then polls both read
 * ends until each reaches end of file, keeping up to `limit` bytes per stream, and only then reaps
 * the child for its wait status.
 */
#include "common/run_captured.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "drovane/base/process.h"

namespace drovane::service {

// A child killed by a signal, or one exiting nonzero, is not a zero exit.
bool CapturedRun::exited_zero() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<CapturedRun, std::error_code> run_captured(const std::string& program,
                                                         const std::vector<std::string>& args, std::size_t limit) {
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) return std::unexpected(last_error());
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  auto pid = base::spawn_clean_child(program, args, nullptr, {null_in.get(), out_w.get(), err_w.get()});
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
      // Any poll error other than an interruption stops reading; the child is still waited for
      // below.
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file or a read error closes that stream, which leaves it out of the next poll.
      if (got <= 0) {
        which[i]->fd->reset();
        continue;
      }
      std::string& text = *which[i]->text;
      // With limit 10 and 8 bytes kept, a read of 5 appends 2; later reads are consumed but
      // dropped.
      if (text.size() < limit) text.append(buf, std::min(static_cast<std::size_t>(got), limit - text.size()));
    }
  }
  out_r.reset();
  err_r.reset();
  auto status = base::wait_for_child(*pid);
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

}  // namespace drovane::service
