// A borderless window following the server's pointer: where the pointer is
// and whether the button is held, a move that keeps the grabbed point under
// the pointer, resizes by each edge with the minimum size holding, and the
// end of the grab at the release.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <utility>

#include <GLFW/glfw3.h>

#include "drovane/testing/wait.h"
#include "drovane/testing/x_probe.h"
#include "drovane/window_kit/pointer.h"
#include "drovane/window_kit/window_drag.h"

using namespace drovane::window_kit;
using drovane::testing::wait_until;
using namespace std::chrono_literals;

namespace {

constexpr int kX = 200, kY = 150, kW = 300, kH = 200;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Rect& r) { return o << r.w << "x" << r.h << "+" << r.x << "+" << r.y; }

class WindowGrabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(glfwInit()); }
  static void TearDownTestSuite() { glfwTerminate(); }

  void SetUp() override {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);  // no GL device needed
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    window_ = glfwCreateWindow(kW, kH, "grab", nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    glfwSetWindowPos(window_, kX, kY);
    glfwShowWindow(window_);
    ASSERT_TRUE(settles_at({kX, kY, kW, kH})) << rect();
  }
  void TearDown() override {
    x_.button(false);
    x_.sync();
    if (window_) glfwDestroyWindow(window_);
  }

  Rect rect() {
    Rect r;
    glfwGetWindowPos(window_, &r.x, &r.y);
    glfwGetWindowSize(window_, &r.w, &r.h);
    return r;
  }
  bool settles_at(Rect want) {
    return wait_until(
        [&] {
          glfwPollEvents();
          return rect() == want;
        },
        10s);
  }
  void pointer_to(int x, int y) {
    x_.move_pointer(x, y);
    x_.sync();
  }
  // Follows the pointer until the window is where it should be (the server
  // takes the move asynchronously).
  bool follows_to(WindowGrab& grab, Rect want) {
    return wait_until(
        [&] {
          if (!grab.follow()) return false;
          glfwPollEvents();
          return rect() == want;
        },
        10s);
  }

  drovane::testing::XDriver x_;
  GLFWwindow* window_ = nullptr;
};

TEST(WindowGrabEdges, NearTheBorderOnly) {
  const struct {
    double x, y;
    int want;
  } cases[] = {
      {150, 100, 0},
      {2, 100, WindowGrab::kWest},
      {297, 100, WindowGrab::kEast},
      {150, 3, WindowGrab::kNorth},
      {150, 197, WindowGrab::kSouth},
      {1, 1, WindowGrab::kWest | WindowGrab::kNorth},
      {299, 199, WindowGrab::kEast | WindowGrab::kSouth},
      {8, 8, 0},      // exactly the border's width in: inside
      {292, 192, 0},  // the same from the far edges
  };
  for (const auto& c : cases) EXPECT_EQ(WindowGrab::edges_at(c.x, c.y, 300, 200, 8.0), c.want) << c.x << "," << c.y;
}

TEST_F(WindowGrabTest, PointerQueryReportsPlaceAndButton) {
  pointer_to(kX + 40, kY + 30);
  auto p = query_pointer(window_);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::pair(p->root_x, p->root_y), std::pair(kX + 40, kY + 30));
  EXPECT_FALSE(p->left_held);
  x_.button(true);
  x_.sync();
  p = query_pointer(window_);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->left_held);
  EXPECT_FALSE(query_pointer(nullptr));
}

TEST_F(WindowGrabTest, MoveKeepsTheGrabbedPointUnderThePointer) {
  pointer_to(kX + 50, kY + 20);
  x_.button(true);
  x_.sync();
  WindowGrab grab;
  grab.begin_move(window_, 50, 20);
  ASSERT_TRUE(grab.active());
  for (auto [px, py] : {std::pair(kX + 150, kY + 80), std::pair(kX - 60, kY - 40)}) {
    pointer_to(px, py);
    EXPECT_TRUE(follows_to(grab, {px - 50, py - 20, kW, kH})) << rect();
  }
  // The release ends the grab where the button was last seen held.
  x_.button(false);
  x_.sync();
  const Rect at_release = rect();
  EXPECT_FALSE(grab.follow());
  EXPECT_FALSE(grab.active());
  pointer_to(kX + 400, kY + 300);
  glfwPollEvents();
  EXPECT_EQ(rect(), at_release);
}

TEST_F(WindowGrabTest, ResizeMovesTheGrabbedEdgesWithinTheMinimum) {
  const struct {
    const char* name;
    int edges;
    int press_x, press_y;  // window coordinates
    int dx, dy;            // how far the pointer goes
    Rect want;
  } cases[] = {
      {"east wider", WindowGrab::kEast, kW - 3, 100, 40, 0, {kX, kY, kW + 40, kH}},
      {"south taller", WindowGrab::kSouth, 150, kH - 2, 0, 30, {kX, kY, kW, kH + 30}},
      {"west wider keeps the east edge", WindowGrab::kWest, 2, 100, -30, 0, {kX - 30, kY, kW + 30, kH}},
      {"north-west corner smaller",
       WindowGrab::kWest | WindowGrab::kNorth,
       2,
       2,
       50,
       40,
       {kX + 50, kY + 40, kW - 50, kH - 40}},
      {"east below the minimum", WindowGrab::kEast, kW - 3, 100, -200, 0, {kX, kY, 250, kH}},
      {"north below the minimum keeps the south edge",
       WindowGrab::kNorth,
       150,
       2,
       0,
       150,
       {kX, kY + kH - 120, kW, 120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glfwSetWindowPos(window_, kX, kY);
    glfwSetWindowSize(window_, kW, kH);
    ASSERT_TRUE(settles_at({kX, kY, kW, kH})) << rect();
    pointer_to(kX + c.press_x, kY + c.press_y);
    x_.button(true);
    x_.sync();
    WindowGrab grab;
    grab.set_min_size(250, 120);
    grab.begin_resize(window_, c.edges, c.press_x, c.press_y);
    pointer_to(kX + c.press_x + c.dx, kY + c.press_y + c.dy);
    EXPECT_TRUE(follows_to(grab, c.want)) << rect();
    x_.button(false);
    x_.sync();
    EXPECT_FALSE(grab.follow());
  }
}

TEST_F(WindowGrabTest, BlockingDragReturnsAtOnceWithoutTheButton) {
  pointer_to(kX + 50, kY + 20);
  drag_window_with_pointer(window_, 50, 20);  // the button is up: nothing to follow
  glfwPollEvents();
  EXPECT_EQ(rect(), (Rect{kX, kY, kW, kH}));
}

}  // namespace
