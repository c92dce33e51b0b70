#pragma once
// What the settings-action tests share: a private HOME, a recording
// launchctl, and running one action to its end.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/launch_agent.h"
#include "drovane/testing/files.h"
#include "fake_tools.h"
#include "settings/settings_actions.h"
#include "state/stored_state.h"

namespace drovane::service::settings_test {

namespace fs = std::filesystem;
using Msgs = std::vector<ActionMsg>;
using Calls = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

// Threads of this process.
inline size_t thread_count() {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Starts the action on its own thread, as the window does, and takes every
// message until the action ends (its sender goes). The thread is detached;
// the test still waits until it is gone, so that no half-ended thread (the
// TLS library frees its per-thread state last) is around when the next
// action starts or the process ends.
template <class F>
Msgs run_action(F action) {
  // ThreadSanitizer starts a thread of its own at the process's first thread
  // start, for good: let that happen before counting.
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  const size_t threads_before = thread_count();
  auto [tx, rx] = make_action_channel();
  EXPECT_TRUE(start_action([action = std::move(action), tx = std::move(tx)]() mutable { action(std::move(tx)); }));
  Msgs out;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (auto m = rx.recv_until(deadline)) out.push_back(std::move(*m));
  EXPECT_TRUE(rx.disconnected()) << "the action did not end";
  const auto gone_by = std::chrono::steady_clock::now() + 60s;
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < gone_by)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(thread_count(), threads_before) << "the action's thread did not end";
  return out;
}

inline std::string describe_all(const Msgs& msgs) {
  std::string out;
  for (const auto& m : msgs) out += describe(m) + "\n";
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    fs::create_directories(dir_ / "home");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    launchctl_ = std::make_unique<testing::FakeTool>(dir_ / "fake", "launchctl");
    set_launchctl_program(launchctl_->program());
    launchctl_->answer("print", 113, "", "Could not find service\n");
  }

  fs::path plist() const { return dir_ / "home/Library/LaunchAgents/kr.co.quillbex.drovane.agent.plist"; }
  std::string target() const { return agent_service_target(); }
  void make_plist() const {
    fs::create_directories(plist().parent_path());
    std::ofstream(plist()) << "old";
  }
  static std::vector<std::string> print_call() { return {"print", agent_service_target()}; }

  drovane::testing::TempFolder folder_{"drovane-settings"};
  fs::path dir_;
  std::unique_ptr<testing::FakeTool> launchctl_;
};

}  // namespace drovane::service::settings_test
