#pragma once
// Chat between the customer and the agent on the chat channel, and the
// automatic notices the session engine sends to either side.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "session_parts/shared_state.h"
#include "session_parts/sinks_fwd.h"

namespace drovane::target {

// Customer lines longer than this are cut at a character boundary.
inline constexpr size_t kMaxChatLineBytes = 1200;
// Notices number from here so they never collide with the customer's lines.
inline constexpr uint32_t kFirstNoticeSequence = 0x80000000u;
inline constexpr std::string_view kAutoNoticePrefix = "[자동 안내] ";

// The session's data sink and whether chat travels as plain text (the WebRTC
// road) or as numbered ChatMsg lines (the native road).
struct ChatSink {
  std::shared_ptr<DataSink> sink;
  bool plain_text = false;
};

// At most 1200 bytes of the line, never splitting a character.
std::string_view cut_chat_line(std::string_view text);

// Sends one line on the chat channel: the text's bytes as they are with
// plain_text, else a ChatMsg text line with the sequence number.
void send_chat_line(const ChatSink& chat, uint32_t sequence, std::string_view text);

// The chat sender thread's body: numbers the customer's lines from 1 and sends
// them until every ChatOutbox sender is gone.
void chat_send_loop(ChatOutboxReceiver outbox, ChatSink chat);

// "[자동 안내] " + text to the agent, numbered from the process-wide notice counter.
void send_auto_notice(const ChatSink& chat, std::string_view text);
// "[자동 안내] " + text into the customer's chat list.
void show_auto_notice(ChatInbox& inbox, std::string_view text);

// A message received on the native road's chat channel: a valid text line is
// appended to `inbox` and acknowledged through `sink`; anything else
// (acknowledgements included) is dropped silently, and so is a line the full
// inbox cannot take (without acknowledgement).
void receive_native_chat_message(std::span<const uint8_t> message, DataSink& sink, ChatInbox& inbox);

}  // namespace drovane::target
