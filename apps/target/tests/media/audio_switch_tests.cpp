/*
 * Checks the audio switch by capturing log output: SetUp routes the log function into g_lines and
 * empties it, so each test sees only its own lines. A single pass on a set flag must clear it,
 * report true and log one "audio" line, while a clear flag changes nothing. The running loop must
 * do the same for each switch-on.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/base/log.h"
#include "drovane/base/thread.h"
#include "media/audio_switch.h"

using namespace drovane;

namespace {

// Guards g_lines, which the detached encoder-loop thread also writes through capture_log.
std::mutex g_mu;
std::vector<std::pair<std::string, std::string>> g_lines;
void capture_log(std::string_view tag, std::string_view msg) {
  std::lock_guard lk(g_mu);
  g_lines.emplace_back(tag, msg);
}
size_t line_count() {
  std::lock_guard lk(g_mu);
  return g_lines.size();
}

class AudioSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    base::set_log_function(capture_log);
    std::lock_guard lk(g_mu);
    g_lines.clear();
  }
};

TEST_F(AudioSwitch, SwitchingOnLogsTheUnavailableBackendAndClearsTheFlag) {
  std::atomic<bool> flag{true};
  EXPECT_TRUE(target::audio_switch_pass(flag));
  EXPECT_FALSE(flag.load());
  std::lock_guard lk(g_mu);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].first, "audio");
  EXPECT_EQ(g_lines[0].second, "오디오 초기화 실패: backend not available on this platform");
}

TEST_F(AudioSwitch, ClearFlagDoesNothing) {
  std::atomic<bool> flag{false};
  EXPECT_FALSE(target::audio_switch_pass(flag));
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(line_count(), 0u);
}

TEST_F(AudioSwitch, RunningLoopAnswersEverySwitchOnWithOneLine) {
  static std::atomic<bool> flag{false};  // lives as long as the detached thread
  ASSERT_TRUE(base::spawn_detached("audio-test", [] { target::audio_encoder_loop(flag); }));
  for (size_t round = 1; round <= 2; ++round) {
    flag.store(true);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Lines accumulate across rounds, so round n waits for n lines and a cleared flag, giving up
    // after 30 s.
    while ((flag.load() || line_count() < round) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(flag.load());
    EXPECT_EQ(line_count(), round);
  }
}

}  // namespace
