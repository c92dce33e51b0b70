#pragma once
// The sliding window of receive nonces a Noise channel has accepted: a packet
// whose nonce was seen already, or is older than the window, is a replay.
#include <cstdint>
#include <memory>

namespace drovane::transport {

class ReplayWindow {
 public:
  // Senders on the other side share one counter across threads, so their
  // packets may reach us a little out of nonce order; anything older than
  // this many nonces below the newest one accepted is refused.
  static constexpr uint64_t kSize = 65536;

  ReplayWindow();

  // Whether the nonce may still be accepted: newer than every nonce seen, or
  // inside the window and not seen yet.
  bool fresh(uint64_t nonce) const;
  // Marks the nonce as seen; a nonce newer than all before slides the window
  // up to it. A nonce the window has already left behind needs no mark.
  void mark(uint64_t nonce);

 private:
  bool bit(uint64_t nonce) const { return (bits_[(nonce % kSize) / 64] >> (nonce % 64)) & 1; }

  bool any_ = false;                  // nothing accepted yet
  uint64_t top_ = 0;                  // the newest nonce accepted
  std::unique_ptr<uint64_t[]> bits_;  // a ring of seen bits, one per nonce in the window
};

}  // namespace drovane::transport
