/*
 * Checks the exit routines around one process-wide exit sink. register_exit_sink stores the latest
 * sink, and send_session_end_on_exit sends SessionEnd on channel 3 through it and then waits at
 * least 150 ms; with no sink it returns at once and logs nothing. exit_after_session_end_notice
 * and end_session_and_exit end the process with code 0, so they run in death tests. Because the
 * child's memory is lost, FileSink writes each message to a file that the parent reads afterwards,
 * and DebugLogDir collects the log.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lifecycle/exit_routines.h"
#include "lifecycle/options.h"
#include "session_test_util.h"

using namespace drovane::target;
using namespace drovane::target::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Writes "channel:byte,byte,...\n" per message to a file the parent reads
// after the child process is gone.
class FileSink final : public DataSink {
 public:
  explicit FileSink(std::filesystem::path p) : path_(std::move(p)) {}
  void send(drovane::protocol::ChannelId channel, std::span<const uint8_t> message) override {
    // Each message becomes one line such as "3:11," for SessionEnd: the channel byte, then each
    // payload byte in decimal followed by a comma.
    std::string line = std::to_string(drovane::protocol::channel_byte(channel)) + ":";
    for (auto b : message) line += std::to_string(b) + ",";
    line += "\n";
    // The file is opened for each send with O_APPEND and written with no buffering, so a line
    // reaches the file even when the process ends right after; if the open fails the line is
    // dropped.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }

 private:
  std::filesystem::path path_;
};

using drovane::testing::read_text;

}  // namespace

// No sink has been registered in this process yet, because the death tests below register only
// inside their child processes.
TEST(ExitSink, SendSessionEndWithoutASinkReturnsAtOnce) {
  DebugLogDir logdir;
  auto t0 = Clock::now();
  send_session_end_on_exit();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(logdir.log().find("SessionEnd"), std::string::npos);
}

TEST(ExitSink, SendSessionEndGoesThroughTheLatestSinkAndWaits150ms) {
  DebugLogDir logdir;
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  register_exit_sink(first);
  register_exit_sink(second);  // replaces the first
  // A use count of 1 shows that registering the second sink released the stored reference to the
  // first.
  EXPECT_EQ(first.use_count(), 1);
  auto t0 = Clock::now();
  send_session_end_on_exit();
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_TRUE(first->sent().empty());
  EXPECT_EQ(second->sent(), (std::vector<SentMessage>{{3, B({0x0B})}}));
  EXPECT_NE(logdir.log().find("[main] 정상 종료 → 뷰어에 SessionEnd 송신\n"), std::string::npos);
}

TEST(ExitDeathTest, WindowCloseDuringASessionSendsSessionEndThenExits0) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DebugLogDir logdir;
  auto sent = logdir.dir() / "sent.txt";
  EXPECT_EXIT(
      {
        register_exit_sink(std::make_shared<FileSink>(sent));
        exit_after_session_end_notice();
      },
      ::testing::ExitedWithCode(0), "");
  // Exactly one message reached the file: channel 3 with the single byte 11 (0x0B, SessionEnd).
  EXPECT_EQ(read_text(sent), "3:11,\n");
  EXPECT_NE(logdir.log().find("정상 종료 → 뷰어에 SessionEnd 송신"), std::string::npos);
}

TEST(ExitDeathTest, WindowCloseBeforeAnySessionExits0Quietly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DebugLogDir logdir;
  EXPECT_EXIT(exit_after_session_end_notice(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(logdir.log().find("SessionEnd"), std::string::npos);
}

TEST(ExitDeathTest, EndSessionWithoutSelfRemoteMakesNoGateReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DebugLogDir logdir;
  // Without self-remote, only the cleanup line is logged and no gate report text appears.
  EXPECT_EXIT(end_session_and_exit(), ::testing::ExitedWithCode(0), "");
  std::string log = logdir.log();
  EXPECT_NE(log.find("[main] 세션 종료 → cleanup_service+exit(좀비 스레드 정리)\n"), std::string::npos);
  EXPECT_EQ(log.find("self-remote"), std::string::npos);
}

TEST(ExitDeathTest, OneExitWinsWhenSeveralStartTogether) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DebugLogDir logdir;
  auto sent = logdir.dir() / "sent.txt";
  // Eight threads race to exit; _Exit(9) runs only if none of them ended the process.
  EXPECT_EXIT(
      {
        register_exit_sink(std::make_shared<FileSink>(sent));
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
          threads.emplace_back([] { end_session_and_exit(); });
          threads.emplace_back([] { exit_after_session_end_notice(); });
        }
        for (auto& t : threads) t.join();
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = logdir.log();
  size_t ends = 0;
  // Each count moves p one past the last match so the same match is not counted twice; across both
  // kinds exactly one exit line must appear.
  for (size_t p = 0; (p = log.find("세션 종료 →", p)) != std::string::npos; ++p) ++ends;
  size_t notices = 0;
  for (size_t p = 0; (p = log.find("SessionEnd 송신", p)) != std::string::npos; ++p) ++notices;
  EXPECT_EQ(ends + notices, 1u) << log;
}
