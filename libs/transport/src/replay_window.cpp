#include "drovane/transport/replay_window.h"

#include <algorithm>

namespace drovane::transport {

ReplayWindow::ReplayWindow() : bits_(new uint64_t[kSize / 64]()) {}

bool ReplayWindow::fresh(uint64_t nonce) const {
  if (!any_ || nonce > top_) return true;
  return top_ - nonce < kSize && !bit(nonce);
}

void ReplayWindow::mark(uint64_t nonce) {
  // A chunk left behind by a slide made for a later chunk of the same packet
  // needs no mark: it is outside the window from now on anyway.
  if (any_ && nonce <= top_ && top_ - nonce >= kSize) return;
  if (!any_ || nonce > top_) {
    // Slide: clear the slots of every nonce skipped over (at most kSize of them).
    const uint64_t from = any_ ? top_ + 1 : 0;
    if (nonce - from >= kSize) {
      std::fill(bits_.get(), bits_.get() + kSize / 64, 0);
    } else {
      for (uint64_t x = from; x < nonce; ++x) bits_[(x % kSize) / 64] &= ~(uint64_t{1} << (x % 64));
    }
    top_ = nonce;
    any_ = true;
  }
  bits_[(nonce % kSize) / 64] |= uint64_t{1} << (nonce % 64);
}

}  // namespace drovane::transport
