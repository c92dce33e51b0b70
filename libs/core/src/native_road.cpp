#include "drovane/core/native_road.h"

namespace drovane::core {

std::expected<std::shared_ptr<transport::SecureStream>, std::string> open_native_road(
    std::shared_ptr<EstablishedPath> path, std::shared_ptr<transport::KcpDriverStats> stats) {
  transport::SecureStreamOptions options;
  options.pace = kSessionDriverPace;
  options.socket_owner = path;
  options.stats = std::move(stats);
  if (!path->handshake_reply.empty()) {
    // Weak: the driver's inputs already keep the path alive.
    std::weak_ptr<EstablishedPath> weak = path;
    options.intercept = [weak](std::span<const uint8_t> datagram) {
      auto p = weak.lock();
      return p && answer_repeated_handshake(*p, p->socket, datagram, p->peer_addr);
    };
  }
  // The Noise state lives as long as the path.
  std::shared_ptr<transport::NoiseChannel> noise(path, &path->noise);
  return transport::SecureStream::start(path->socket.fd(), path->peer_addr, std::move(noise), std::move(options));
}

}  // namespace drovane::core
