// Signals read from a descriptor: blocked signals arrive there, each once, in
// the order the system hands them out, and an empty descriptor reads nothing.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "drovane/base/signal_fd.h"

using drovane::base::open_signal_fd;
using drovane::base::read_signal;

TEST(SignalFd, BlockedSignalsArriveOnTheDescriptor) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  const int fd = open_signal_fd(set);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_signal(fd), std::nullopt);  // nothing pending: no wait, no signal

  ASSERT_EQ(raise(SIGUSR2), 0);
  ASSERT_EQ(raise(SIGUSR1), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1);
  EXPECT_EQ(read_signal(fd), SIGUSR1);  // lower numbers first
  EXPECT_EQ(read_signal(fd), SIGUSR2);
  EXPECT_EQ(read_signal(fd), std::nullopt);

  ::close(fd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(SignalFd, BadDescriptorReadsNothing) {
  EXPECT_EQ(read_signal(-1), std::nullopt);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);  // a short read is no signal
  EXPECT_EQ(read_signal(pipe_fds[0]), std::nullopt);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}
