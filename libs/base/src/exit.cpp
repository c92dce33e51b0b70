/*
 * Exits at once after flushing standard output, skipping destructors and atexit handlers; ignoring
 * SIGPIPE makes writes to a closed pipe fail instead.
 */
#include "drovane/base/exit.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

namespace drovane::base {

void orderly_exit(int code) {
  std::cout.flush();
  std::fflush(stdout);
  ::_exit(code);
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace drovane::base
