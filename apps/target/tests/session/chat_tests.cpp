#include <thread>

#include <gtest/gtest.h>

#include "drovane/protocol/chat.h"
#include "drovane/testing/live_heap.h"
#include "session_parts/chat_lines.h"
#include "session_test_util.h"

using namespace drovane::target;
using namespace drovane::target::testing;
using namespace drovane::protocol;

namespace {

std::string threes(size_t chars) {
  std::string s;
  for (size_t i = 0; i < chars; ++i) s += "한";
  return s;
}

ChatLine decode_line(const SentMessage& m) {
  EXPECT_EQ(m.channel, 4);
  auto d = decode_chat_message(m.bytes);
  EXPECT_TRUE(d && std::holds_alternative<ChatLine>(*d));
  return d ? std::get<ChatLine>(*d) : ChatLine{};
}

}  // namespace

TEST(Chat, SendChatLineNativeAndPlain) {
  auto sink = std::make_shared<RecordingSink>();
  send_chat_line(ChatSink{sink, false}, 1, "hi");
  send_chat_line(ChatSink{sink, true}, 1, "hi");
  EXPECT_EQ(sink->sent(),
            (std::vector<SentMessage>{{4, B({0, 0, 0, 0, 1, 0, 0, 0, 2, 0x68, 0x69})}, {4, B({0x68, 0x69})}}));
}

TEST(Chat, CutChatLineAtCharacterBoundary) {
  EXPECT_EQ(cut_chat_line(threes(433)).size(), 1200u);  // 1299 bytes -> 400 characters
  std::string exact(1200, 'a');
  EXPECT_EQ(cut_chat_line(exact), exact);
  // 1201 bytes whose byte 1200 is a continuation byte: back to that character's start.
  std::string s = std::string(1199, 'a') + "é";  // é is 2 bytes: 1199, 1200
  ASSERT_EQ(s.size(), 1201u);
  EXPECT_EQ(cut_chat_line(s), std::string(1199, 'a'));
}

TEST(Chat, SendLoopNumbersAndCutsLinesAndEndsWithTheOutbox) {
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = make_chat_outbox();
  std::thread t([rx = std::move(rx), sink]() mutable { chat_send_loop(std::move(rx), ChatSink{sink, false}); });
  tx.send("첫 줄");
  tx.send("second");
  tx.send(threes(434));           // 1302 bytes
  { auto drop = std::move(tx); }  // the last sender goes: the loop ends
  t.join();
  auto sent = sink->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(decode_line(sent[0]), (ChatLine{1, "첫 줄"}));
  EXPECT_EQ(decode_line(sent[1]), (ChatLine{2, "second"}));
  EXPECT_EQ(decode_line(sent[2]), (ChatLine{3, threes(400)}));
}

TEST(Chat, AutoNoticesShowAndSendWithThePrefix) {
  ChatInbox inbox;
  show_auto_notice(inbox, "화면 녹화 권한이 필요합니다");
  EXPECT_EQ(inbox.drain(), (std::vector<std::string>{"[자동 안내] 화면 녹화 권한이 필요합니다"}));
}

namespace {
[[noreturn]] void send_two_notices_and_check() {
  auto sink = std::make_shared<RecordingSink>();
  ChatSink chat{sink, false};
  send_auto_notice(chat, "a");
  send_auto_notice(chat, "b");
  auto sent = sink->sent();
  auto first = std::get<ChatLine>(*decode_chat_message(sent.at(0).bytes));
  auto second = std::get<ChatLine>(*decode_chat_message(sent.at(1).bytes));
  bool ok = first == ChatLine{2147483648u, "[자동 안내] a"} && second == ChatLine{2147483649u, "[자동 안내] b"};
  std::_Exit(ok ? 0 : 1);
}
}  // namespace

TEST(ChatDeathTest, FirstNoticeCarries2Pow31ThenCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so the process-wide notice counter starts from its first value.
  EXPECT_EXIT(send_two_notices_and_check(), ::testing::ExitedWithCode(0), "");
}

TEST(Chat, ReceiveAcknowledgesAndShowsValidLinesOnly) {
  RecordingSink sink;
  ChatInbox inbox;
  // a valid line
  receive_native_chat_message(B({0, 0, 0, 0, 7, 0, 0, 0, 2, 'o', 'k', 0xEE}), sink, inbox);
  // declared length one byte more than present
  receive_native_chat_message(B({0, 0, 0, 0, 8, 0, 0, 0, 3, 'o', 'k'}), sink, inbox);
  // invalid UTF-8
  receive_native_chat_message(B({0, 0, 0, 0, 9, 0, 0, 0, 2, 0xC3, 0x28}), sink, inbox);
  // the agent's acknowledgement of our line, short messages, unknown kinds
  receive_native_chat_message(B({1, 0, 0, 0, 1}), sink, inbox);
  receive_native_chat_message(B({0, 0, 0, 0, 1, 0, 0, 0}), sink, inbox);
  receive_native_chat_message(B({5, 0, 0, 0, 1, 0, 0, 0, 0}), sink, inbox);
  receive_native_chat_message(B({}), sink, inbox);
  // a duplicate is acknowledged and shown again
  receive_native_chat_message(B({0, 0, 0, 0, 7, 0, 0, 0, 2, 'o', 'k'}), sink, inbox);

  EXPECT_EQ(sink.sent(), (std::vector<SentMessage>{{4, B({1, 0, 0, 0, 7})}, {4, B({1, 0, 0, 0, 7})}}));
  EXPECT_EQ(inbox.drain(), (std::vector<std::string>{"ok", "ok"}));
}

TEST(Chat, LinesTheWindowHasNotTakenStayBoundedAndUnacknowledged) {
  // The window takes the inbox every frame; an agent can send faster than a
  // stalled window takes. What waits stays bounded, and a line that finds no
  // room is not acknowledged, so the agent knows it was not shown.
  RecordingSink sink;
  ChatInbox inbox;
  const std::string text(1000, 'a');
  const size_t before = drovane::testing::live_heap_bytes();
  for (uint32_t seq = 1; seq <= 10000; ++seq)
    receive_native_chat_message(encode_chat_message(ChatLine{seq, text}), sink, inbox);
  EXPECT_LT(drovane::testing::live_heap_bytes(), before + (2u << 20));
  const auto kept = inbox.drain();
  const auto acks = sink.sent();
  ASSERT_EQ(acks.size(), kept.size());
  ASSERT_GT(kept.size(), 0u);
  // The lines kept are the first ones, each acknowledged.
  EXPECT_EQ(acks.back(), (SentMessage{4, encode_chat_message(ChatAck{static_cast<uint32_t>(kept.size())})}));

  // Once the window took them, lines are shown and acknowledged again.
  receive_native_chat_message(encode_chat_message(ChatLine{20000, "again"}), sink, inbox);
  EXPECT_EQ(inbox.drain(), std::vector<std::string>{"again"});
  EXPECT_EQ(sink.sent().back(), (SentMessage{4, encode_chat_message(ChatAck{20000})}));
}
