/*
 * Checks handle_control_message, which decodes a control message whose first byte is the op,
 * writes the result into the atomics of a SessionControlState or into an AgentInfo record, answers
 * through a reply callback and, for SessionEnd, calls an end callback. The Handler fixture holds
 * all three targets and takes either raw bytes or a ControlMsg that it encodes first, so
 * well-formed and malformed input reach the decoder by the same path. Malformed or too-short
 * messages must leave every value at its starting zero or empty state. send_control_message is
 * checked for channel 3, and SessionEnd is checked in a death test because it ends the process.
 */
#include <gtest/gtest.h>

#include "drovane/protocol/control.h"
#include "lifecycle/exit_routines.h"
#include "session_parts/control_handler.h"
#include "session_test_util.h"

using namespace drovane::target;
using namespace drovane::target::testing;
using namespace drovane::protocol;

namespace {

// Each test or case builds its own Handler, so frame rate, bitrate, key frame request, audio flag
// and agent record all start at zero or empty.
struct Handler {
  SessionControlState state;
  AgentInfo agent;
  std::vector<ControlMsg> replies;
  void operator()(const Bytes& message) {
    // SessionEnd as the app ends a session: the session-end thread.
    handle_control_message(
        message, state, agent, [this](const ControlMsg& m) { replies.push_back(m); },
        [] { start_session_end_thread(); });
  }
  void operator()(const ControlMsg& m) { (*this)(encode_control_message(m)); }
};

}  // namespace

TEST(ControlHandler, SetFrameRateIsClampedTo10To60) {
  struct Case {
    uint16_t sent;
    uint32_t stored;
  } cases[] = {{5, 10}, {0, 10}, {10, 10}, {30, 30}, {60, 60}, {61, 60}, {65535, 60}};
  // The stored rate is the sent one clamped into 10..60: 5 and 0 become 10, 61 and 65535 become
  // 60, and values inside the range are kept.
  for (auto k : cases) {
    Handler h;
    h(SetFrameRate{k.sent});
    EXPECT_EQ(h.state.frame_rate.load(), k.stored) << k.sent;
  }
}

TEST(ControlHandler, BitrateAndKeyFrameRequests) {
  Handler h;
  h(B({1, 0, 0, 1}));  // 3 payload bytes: dropped
  EXPECT_EQ(h.state.bitrate_request.load(), 0u);
  h(SetBitrate{1800000});
  EXPECT_EQ(h.state.bitrate_request.load(), 1800000u);
  EXPECT_EQ(h.state.keyframe_request.load(), 0);
  h(RequestKeyFrame{});
  // exchange(0) reads and clears the request in one step, as a consumer of the flag would; none of
  // these three ops produces a reply.
  EXPECT_EQ(h.state.keyframe_request.exchange(0), 1);
  EXPECT_TRUE(h.replies.empty());
}

TEST(ControlHandler, AgentIdentityFillsAgentInfo) {
  Handler h;
  EXPECT_FALSE(h.agent.snapshot());
  // The record's fields run id text, channel, name, while the message gives the channel first.
  h(AgentIdentity{42, "agent-7", "김상담"});
  auto got = h.agent.snapshot();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (AgentIdentityRecord{"agent-7", 42, "김상담"}));

  // Channel number only: both texts empty, the record is replaced.
  h(B({9, 0, 0, 0, 5}));
  EXPECT_EQ(*h.agent.snapshot(), (AgentIdentityRecord{"", 5, ""}));

  // Controller text running past the end is stored empty.
  h(B({9, 0, 0, 0, 6, 0, 2, 'i', 'd', 0, 9, 'x'}));
  // The two texts are read one after the other: the first, "id" with length 2, is kept even though
  // the second claims 9 bytes and only 1 is present.
  EXPECT_EQ(*h.agent.snapshot(), (AgentIdentityRecord{"id", 6, ""}));

  // Too short for the channel number: ignored.
  h(B({9, 0, 0}));
  EXPECT_EQ(h.agent.snapshot()->channel, 6u);
}

TEST(ControlHandler, ListDisplaysAnswersOnlyOnceCaptureSizeIsKnown) {
  Handler h;
  h(ListDisplays{});
  EXPECT_TRUE(h.replies.empty());
  // The capture size packs width in the high 16 bits and height in the low 16; until it is nonzero
  // ListDisplays gets no reply.
  h.state.capture_size.store((1920u << 16) | 1080u);
  h(ListDisplays{});
  ASSERT_EQ(h.replies.size(), 1u);
  // In the reply, width and height appear big-endian as 0x0780 (1920) and 0x0438 (1080).
  EXPECT_EQ(encode_control_message(h.replies[0]), B({8, 0, 1, 0, 0x07, 0x80, 0x04, 0x38, 1}));
}

TEST(ControlHandler, SetAudioSwitchesTheSharedFlagAndLogs) {
  DebugLogDir logdir;
  Handler h;
  // audio is a shared pointer, so this copy sees every change the handler makes through the state.
  auto audio = h.state.audio;
  h(SetAudio{true});
  EXPECT_TRUE(audio->load());
  h(B({12}));  // no payload: ignored
  EXPECT_TRUE(audio->load());
  h(SetAudio{false});
  EXPECT_FALSE(audio->load());
  std::string log = logdir.log();
  EXPECT_NE(log.find("[main] (session_unix)SetAudio true\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[main] (session_unix)SetAudio false\n"), std::string::npos) << log;
}

TEST(ControlHandler, IgnoredAndMalformedMessagesChangeNothing) {
  Handler h;
  const Bytes inputs[] = {
      B({}),
      B({25}),
      B({200, 1, 2}),
      B({2, 30}),                      // SetFrameRate short
      B({4, 0, 1, 0, 2}),              // op 4 with 4 bytes
      B({8, 0, 2, 0, 0, 1, 0, 1, 1}),  // DisplayList short entry
      B({24, 0, 5, 'a'}),
  };
  for (const auto& m : inputs) h(m);
  // Every op from 3 to 24 except 7, 9, 11 and 12 is sent with 40 payload bytes of 1; none of them
  // may alter state or produce a reply.
  for (int op = 3; op <= 24; ++op) {
    if (op == 7 || op == 9 || op == 11 || op == 12) continue;
    Bytes full(40, 1);
    full[0] = static_cast<uint8_t>(op);
    h(full);
  }
  EXPECT_EQ(h.state.frame_rate.load(), 0u);
  EXPECT_EQ(h.state.bitrate_request.load(), 0u);
  EXPECT_EQ(h.state.keyframe_request.load(), 0);
  EXPECT_FALSE(h.state.audio->load());
  EXPECT_FALSE(h.agent.snapshot());
  EXPECT_TRUE(h.replies.empty());
}

TEST(ControlHandler, SendControlMessageUsesChannel3) {
  RecordingSink sink;
  send_control_message(sink, opening_control_message());
  send_control_message(sink, SessionEnd{});
  // The opening message encodes as 0x11 0x03 and SessionEnd as the single byte 0x0B; both go on
  // channel 3.
  EXPECT_EQ(sink.sent(), (std::vector<SentMessage>{{3, B({0x11, 0x03})}, {3, B({0x0B})}}));
}

TEST(ControlHandlerDeathTest, SessionEndEndsTheProcessWithCode0) {
  // The threadsafe style re-runs the test binary for the child, so the session-end thread starts
  // in a process with no leftover threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DebugLogDir logdir;
  // If the session-end thread did not end the process, the child would sleep 30 s and exit with 9;
  // exit code 0 shows the thread did it.
  EXPECT_EXIT(
      {
        Handler h;
        h(SessionEnd{});
        // The handler returns at once; the session-end thread ends the process.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(0), "");
  std::string log = logdir.log();
  auto a = log.find("[main] (session_unix)상담원 SessionEnd 수신 → 종료\n");
  auto b = log.find("[main] 세션 종료 → cleanup_service+exit(좀비 스레드 정리)\n");
  EXPECT_NE(a, std::string::npos) << log;
  EXPECT_NE(b, std::string::npos) << log;
  // The receipt line must come before the cleanup line, since the handler logs before it starts
  // the thread.
  EXPECT_LT(a, b);
}
