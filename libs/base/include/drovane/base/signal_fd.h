#pragma once
// Signals read from a descriptor, so a poll loop or an asio reactor waits for
// them beside its other work instead of in a handler. The caller blocks the
// signals (in every thread) before opening it; otherwise they are delivered
// the usual way and never reach the descriptor.
#include <csignal>
#include <optional>

namespace drovane::base {

// A non-blocking, close-on-exec descriptor that turns readable when one of
// `signals` is pending; -1 (errno set) when the system refuses.
int open_signal_fd(const sigset_t& signals);

// Takes one pending signal from that descriptor; nothing when none is pending
// or the read fails.
std::optional<int> read_signal(int fd);

}  // namespace drovane::base
