#pragma once
// How a session ends from inside. A session never ends itself: whoever starts
// it hands it these (in the app, main hands down the exit routines of
// lifecycle/exit_routines.h; tests give their own or none).
#include <functional>
#include <memory>

#include "session_parts/sinks_fwd.h"

namespace drovane::target {

// Every member has an initialiser, so a caller names only what it sets.
struct SessionExits {
  // Keeps the running session's data sink where the window's last SessionEnd
  // goes when it closes (the process-wide ExitSink); a null sink lets it go.
  std::function<void(std::shared_ptr<DataSink>)> keep_sink{};
  // Ends the session from a thread that must not wait or block: a message
  // handler, an asynchronous task. In the app a thread of its own reports a
  // self-remote end and ends the process; the caller returns at once.
  std::function<void()> end{};
  // Ends the session from a plain thread of the session's own that may be
  // given to the end (the native receive loop's): in the app it ends the
  // process from there and does not return.
  std::function<void()> end_on_this_thread{};
};

}  // namespace drovane::target
