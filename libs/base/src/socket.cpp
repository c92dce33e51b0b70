/*
 * Thin wrappers for datagram sockets: opening with close-on-exec, sending with MSG_NOSIGNAL so a
 * broken peer gives an error instead of SIGPIPE, waiting for readability, and reading or setting
 * SO_RCVTIMEO.
 */
#include "drovane/base/socket.h"

#include <poll.h>
#include <sys/time.h>

#include <cerrno>

namespace drovane::base {

int open_datagram_socket(int family) { return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

ssize_t send_datagram_to(int fd, const void* data, std::size_t len, const sockaddr* to, socklen_t to_len) {
  return ::sendto(fd, data, len, MSG_NOSIGNAL, to, to_len);
}

bool wait_readable(int fd, std::optional<std::chrono::microseconds> timeout) {
  pollfd p{fd, POLLIN, 0};
  timespec t{};
  if (timeout) {
    // For example, 1,500,000 µs splits into 1 s and 500,000,000 ns; with no timeout, ppoll waits
    // without limit.
    t.tv_sec = static_cast<time_t>(timeout->count() / 1000000);
    t.tv_nsec = static_cast<long>((timeout->count() % 1000000) * 1000);
  }
  // True only when the descriptor became ready; a timeout and an error both give false.
  return ::ppoll(&p, 1, timeout ? &t : nullptr, nullptr) > 0;
}

std::optional<std::chrono::microseconds> recv_timeout(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  // A zero SO_RCVTIMEO means receives block forever, so it is reported as no timeout.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0 || (tv.tv_sec <= 0 && tv.tv_usec <= 0))
    return std::nullopt;
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

std::error_code set_recv_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // For example, 1500 ms becomes 1 s and 500,000 µs.
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace drovane::base
