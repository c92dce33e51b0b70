#pragma once
// What the end-to-end tests of the native road share: a folder per test with
// the app's and the agent's temporary folders, a home and a folder to list;
// the known picture on the X screen; the real Drovane app and the test agent,
// started (through a command prefix, a network namespace's say) against a
// test gate, and reading what they said.
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/testing/files.h"
#include "drovane/testing/wait.h"
#include "drovane/testing/x_probe.h"
#include "e2e_picture.h"

namespace drovane::testing::e2e {

class NativeSessionTest : public ::testing::Test {
 protected:
  // The test's folder, build/<kind>/e2e-tests[/group]/<test name>, with a
  // fresh set of subfolders; then the backdrop on the screen.
  void make_folders_and_backdrop(const std::string& group) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::path(DROVANE_BINARY_DIR) / "e2e-tests" / group / name;
    std::filesystem::remove_all(dir_);
    for (const char* d : {"app-tmp", "agent-tmp", "home", "listing/Documents", "listing/Desktop"})
      std::filesystem::create_directories(dir_ / d);
    std::ofstream(dir_ / "listing" / "notes.txt") << "hello";  // a listing of it has three entries
    x_ = std::make_unique<XDriver>();
    x_->move_pointer(5, 5);
    backdrop_ = paint_quadrants(*x_);
  }

  void start_app(std::vector<std::string> prefix, const std::string& server, const std::string& key,
                 const std::string& gate_ca) {
    prefix.insert(prefix.end(), {DROVANE_APP, "--server", server, "--join", key});
    app_ = spawn_process(prefix,
                         {{"TMPDIR", (dir_ / "app-tmp").string()},
                          {"HOME", (dir_ / "home").string()},
                          {"DROVANE_DEBUG_LOG", "1"},
                          {"DROVANE_GATE_CA", gate_ca}},
                         {"DROVANE_GUI_PREVIEW"}, dir_ / "app");
  }

  void start_agent(std::vector<std::string> prefix, const std::string& gate, const std::string& key,
                   const std::string& gate_ca, const std::vector<std::string>& args) {
    prefix.insert(prefix.end(), {DROVANE_AGENT, "--gate", gate, "--key", key, "--timeout", "240"});
    prefix.insert(prefix.end(), args.begin(), args.end());
    agent_ = spawn_process(prefix, {{"TMPDIR", (dir_ / "agent-tmp").string()}, {"DROVANE_GATE_CA", gate_ca}}, {},
                           dir_ / "agent");
  }

  std::string app_log() const { return read_text(dir_ / "app-tmp" / "drovane-debug.log"); }

  bool agent_said(const std::string& what, std::chrono::milliseconds t = std::chrono::seconds(180)) {
    return wait_until([&] { return agent_.read_stdout().find(what) != std::string::npos; }, t,
                      std::chrono::milliseconds(50));
  }
  std::string agent_out() const { return "agent said:\n" + agent_.read_stdout() + agent_.read_stderr(); }

  // The decoded picture shows the backdrop's four quadrants in the corners.
  void expect_screen_picture(const std::filesystem::path& png) {
    auto pic = read_png(png);
    ASSERT_TRUE(pic) << png;
    ASSERT_EQ(pic->width, kScreenW);
    ASSERT_EQ(pic->height, kScreenH);
    const int points[4][2] = {
        {100, 100}, {kScreenW - 100, 100}, {100, kScreenH - 100}, {kScreenW - 100, kScreenH - 100}};
    for (int i = 0; i < 4; ++i) {
      Rgb c = pic->at(points[i][0], points[i][1]);
      EXPECT_TRUE(near(c, kQuadrant[i])) << "quadrant " << i << " shows " << std::hex << c.value();
    }
  }

  // Waits until the X pointer stands where the agent's move (normalised
  // coordinates across the screen) puts it.
  bool pointer_reaches(float fx, float fy) {
    return wait_until(
        [&] {
          auto [px, py] = x_->pointer();
          return std::abs(px - int(fx * (kScreenW - 1))) <= 1 && std::abs(py - int(fy * (kScreenH - 1))) <= 1;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
  }

  // The app's window once it is up, with the pointer over its middle (the
  // connected screen's chat field takes what is typed then).
  std::optional<unsigned long> pointer_over_window() {
    auto win = x_->wait_window("Drovane 원격제어", app_.pid, std::chrono::seconds(30));
    if (!win) return win;
    auto g = x_->geometry(*win);
    x_->move_pointer(g.x + g.width / 2, g.y + g.height / 2);
    return win;
  }

  std::filesystem::path dir_;
  std::unique_ptr<XDriver> x_;
  unsigned long backdrop_ = 0;
  ChildProcess app_, agent_;
};

}  // namespace drovane::testing::e2e
