#pragma once
// The few datagram-socket calls whose form is particular to this system: a
// socket made closed-on-exec at once, a send that never raises SIGPIPE, a wait for a readable socket with a precise
// time-out, and the socket's receive time-out.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <system_error>

namespace drovane::base {

// A datagram socket of `family` (AF_INET, AF_INET6) that no started program
// inherits, made so in the same call (no moment in which a child started by
// another thread could take it along): the descriptor, or -1 with errno.
int open_datagram_socket(int family);

// One sendto that never raises SIGPIPE: the byte count, or -1 with errno.
ssize_t send_datagram_to(int fd, const void* data, std::size_t len, const sockaddr* to, socklen_t to_len);

// Waits until the socket has something to read or `timeout` has passed (no
// time-out: waits as long as it takes). True when it is readable. Unlike a
// blocking receive under SO_RCVTIMEO, which sleeps to scheduler tick
// boundaries (up to twice the time-out), the wait keeps to the time given.
bool wait_readable(int fd, std::optional<std::chrono::microseconds> timeout);

// The socket's receive time-out as the kernel stores it; nothing when none is
// set (or it cannot be read).
std::optional<std::chrono::microseconds> recv_timeout(int fd);

// Sets the socket's receive time-out (SO_RCVTIMEO).
std::error_code set_recv_timeout(int fd, std::chrono::milliseconds t);

}  // namespace drovane::base
