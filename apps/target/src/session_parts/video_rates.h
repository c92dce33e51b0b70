#pragma once
// What a session's video starts at, by its road's path: the start bitrate and,
// on a relayed native path, the frame-rate cap that the capture loop applies
// (it spares the relay).
#include <cstdint>

namespace drovane::target {

inline constexpr uint32_t kDirectStartBitrate = 3'000'000;   // bit/s
inline constexpr uint32_t kRelayedStartBitrate = 1'800'000;  // bit/s
inline constexpr uint32_t kRelayedFrameRateCap = 30;         // frames per second

inline constexpr uint32_t start_bitrate(bool relayed) { return relayed ? kRelayedStartBitrate : kDirectStartBitrate; }

}  // namespace drovane::target
