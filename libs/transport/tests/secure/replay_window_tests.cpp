// The window of accepted receive nonces on its own: what is fresh before and
// after marks, at the window's lower edge and after slides of every size.
#include <gtest/gtest.h>

#include "drovane/transport/replay_window.h"

using drovane::transport::ReplayWindow;

namespace {
constexpr uint64_t W = ReplayWindow::kSize;
}  // namespace

TEST(ReplayWindow, FreshUntilMarkedThenOnlyInsideTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.fresh(0));
  EXPECT_TRUE(w.fresh(UINT64_MAX - 1));
  w.mark(W + 10);
  struct Case {
    uint64_t nonce;
    bool fresh;
  } cases[] = {
      {W + 10, false},  // seen
      {W + 11, true},   // newer than all
      {W + 9, true},    // inside, not seen
      {11, true},       // the lowest nonce still inside
      {10, false},      // exactly one window below the newest: too old
      {0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(w.fresh(c.nonce), c.fresh) << c.nonce;
}

TEST(ReplayWindow, SlidesClearTheSlotsTheyPassOver) {
  ReplayWindow w;
  w.mark(5);
  w.mark(7);
  // A slide by less than the window keeps what is still inside it.
  w.mark(W + 6);
  EXPECT_FALSE(w.fresh(7));  // still inside and seen
  EXPECT_FALSE(w.fresh(6));  // now one window below: too old
  // Slots reused by the slide read as unseen.
  EXPECT_TRUE(w.fresh(W + 5));
  EXPECT_TRUE(w.fresh(W + 1));
  // A jump of more than a window leaves nothing behind.
  w.mark(5 * W);
  EXPECT_TRUE(w.fresh(5 * W - 1));
  EXPECT_TRUE(w.fresh(4 * W + 7));
  EXPECT_FALSE(w.fresh(4 * W));
}

TEST(ReplayWindow, AMarkBelowTheWindowChangesNothing) {
  ReplayWindow w;
  w.mark(3 * W);
  w.mark(W + 5);  // far behind: no mark, so its slot (that of 2W + 5) stays clear
  EXPECT_TRUE(w.fresh(2 * W + 5));
  EXPECT_FALSE(w.fresh(W + 5));
  EXPECT_TRUE(w.fresh(3 * W + 1));
  EXPECT_FALSE(w.fresh(3 * W));
}
