#pragma once
// The buffers of this process's own TCP connections, found by their peer's
// port. A loopback connection's buffers grow to megabytes, so a peer that
// stops reading stalls the writes of this side only after megabytes, which a
// busy machine may take minutes to write; shrunk to the least the kernel
// allows, they fill after a few kilobytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace drovane::testing {

enum class ShrunkBuffers { Send, SendAndReceive };

// Shrinks the chosen buffers of every connected TCP socket of this process
// whose peer's port is `port` (IPv4); gives how many sockets it shrank.
inline int shrink_socket_buffers_to_port(std::uint16_t port, ShrunkBuffers which) {
  int shrunk = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int type = 0;
    socklen_t type_len = sizeof type;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    const int least = 1;  // the kernel raises it to its own floor
    bool done = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least) == 0;
    if (which == ShrunkBuffers::SendAndReceive)
      done = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &least, sizeof least) == 0 && done;
    shrunk += done;
  }
  return shrunk;
}

}  // namespace drovane::testing
