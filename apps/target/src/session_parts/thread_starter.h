#pragma once
// How the parts of a session get their threads: the session hands each part a
// starter, so that it owns (and can stop and join) every thread it started.
#include <functional>
#include <string>

#include "drovane/base/thread.h"

namespace drovane::target {

// Starts `body` on a thread named `name`; false when the system refused it.
using ThreadStarter = std::function<bool(const char* name, std::function<void()> body)>;

// The starter for a part that runs on its own: the thread is detached.
inline bool start_detached_thread(const char* name, std::function<void()> body) {
  return base::spawn_detached(name, std::move(body));
}

}  // namespace drovane::target
