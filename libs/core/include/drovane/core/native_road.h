#pragma once
// Opening the native road on an established path: the secure stream (the
// "kcp-driver" thread, its queues and the sealing) on the path's socket.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "drovane/core/native_path.h"
#include "drovane/transport/secure_stream.h"

namespace drovane::core {

// The driver's pace on a session: the socket's receive time-out. A short one
// keeps acknowledgements and the session's own sends prompt.
inline constexpr std::chrono::milliseconds kSessionDriverPace{1};

// Starts the secure stream on the path; the stream keeps the path (its socket
// and Noise state) alive while the driver runs. On a direct path the peer
// repeats its handshake message 1 when every answer was lost: the driver sees
// that datagram first and answers it from the cached reply. (On a relayed
// path the bridge answers instead.) The error text says what failed.
std::expected<std::shared_ptr<transport::SecureStream>, std::string> open_native_road(
    std::shared_ptr<EstablishedPath> path, std::shared_ptr<transport::KcpDriverStats> stats = nullptr);

}  // namespace drovane::core
