/*
 * Opens a non-blocking, close-on-exec signalfd for a set of signals and reads one signal number
 * from it at a time.
 */
#include "drovane/base/signal_fd.h"

#include <sys/signalfd.h>
#include <unistd.h>

namespace drovane::base {

int open_signal_fd(const sigset_t& signals) { return ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK); }

std::optional<int> read_signal(int fd) {
  signalfd_siginfo info{};
  // A short or failed read, including EAGAIN when nothing is pending, gives no value.
  if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace drovane::base
