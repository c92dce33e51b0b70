#pragma once
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "drovane/base/thread_name.h"

namespace drovane::base {

// The body of a thread: anything thrown becomes a panic report naming the
// calling thread and the throw site, and the call returns.
void run_catching_panics(const std::function<void()>& body) noexcept;

// Starts a thread with a name. Its body runs inside a catch-all: anything thrown
// becomes a panic report, the thread ends, and the process lives on.
// Returns nothing when the thread could not be started.
std::optional<std::thread> spawn_named(std::string name, std::function<void()> body);

// The same, detached at once. Returns false when the thread could not be started.
bool spawn_detached(std::string name, std::function<void()> body);

}  // namespace drovane::base
