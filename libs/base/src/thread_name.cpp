/*
 * Keeps each thread's full name in thread-local storage for current_thread_name and gives the
 * kernel a copy cut to 15 bytes. A thread never named reports "main" on the main thread and
 * "unnamed" elsewhere.
 */
#include "drovane/base/thread_name.h"

#include <pthread.h>
#include <unistd.h>

namespace drovane::base {
namespace {
thread_local std::string t_name;
thread_local bool t_named = false;
}  // namespace

const std::string& current_thread_name() {
  static const std::string unnamed = "unnamed";
  static const std::string main_name = "main";
  if (t_named) return t_name;
  return on_main_thread() ? main_name : unnamed;
}

// On Linux, the main thread's thread id equals the process id.
bool on_main_thread() { return gettid() == getpid(); }

void set_current_thread_name(const std::string& name) {
  t_name = name;
  t_named = true;
  // The kernel limit is 16 bytes with the terminator.
  std::string kernel = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel.c_str());
}

}  // namespace drovane::base
