/*
 * Sends chat lines to the agent as raw text or as numbered ChatLines, shows automatic notices
 * locally, and acknowledges the agent's native lines once the inbox takes them.
 */
#include "session_parts/chat_lines.h"

#include <atomic>

#include "drovane/base/utf8.h"
#include "drovane/protocol/chat.h"
#include "drovane/protocol/codec.h"
#include "drovane/protocol/data_sink.h"

namespace drovane::target {

using namespace drovane::protocol;

namespace {
// Shared by every sink in the process; it numbers notices apart from chat_send_loop's counter.
std::atomic<uint32_t> g_notice_sequence{kFirstNoticeSequence};
}

std::string_view cut_chat_line(std::string_view text) {
  // Cuts at a UTF-8 boundary no longer than kMaxChatLineBytes, so a multibyte character is never
  // split.
  return text.substr(0, base::utf8_boundary_prefix(text, kMaxChatLineBytes));
}

void send_chat_line(const ChatSink& chat, uint32_t sequence, std::string_view text) {
  if (!chat.sink) return;
  const ChannelId channel = ChannelId::Chat;
  // Plain-text mode sends no sequence number.
  if (chat.plain_text) {
    chat.sink->send(channel, as_bytes(text));
    return;
  }
  Bytes msg = encode_chat_message(ChatLine{sequence, std::string(text)});
  chat.sink->send(channel, msg);
}

void chat_send_loop(ChatOutboxReceiver outbox, ChatSink chat) {
  // Numbering restarts at 1 each time the loop is started.
  uint32_t counter = 0;
  while (auto text = outbox.recv()) {
    ++counter;
    send_chat_line(chat, counter, cut_chat_line(*text));
  }
}

void send_auto_notice(const ChatSink& chat, std::string_view text) {
  const uint32_t sequence = g_notice_sequence.fetch_add(1);
  std::string line(kAutoNoticePrefix);
  line += text;
  send_chat_line(chat, sequence, line);
}

void show_auto_notice(ChatInbox& inbox, std::string_view text) {
  std::string line(kAutoNoticePrefix);
  line += text;
  // If the inbox is full, the notice is lost.
  inbox.push(std::move(line));
}

void receive_native_chat_message(std::span<const uint8_t> message, DataSink& sink, ChatInbox& inbox) {
  auto decoded = decode_chat_message(message);
  if (!decoded) return;
  auto* line = std::get_if<ChatLine>(&*decoded);
  if (!line) return;  // the agent's acknowledgements need nothing from us
  const uint32_t sequence = line->sequence;
  // Acknowledged once it is in the inbox: a line that finds no room (the
  // window has stopped taking lines) is not shown, and the agent sees that.
  if (!inbox.push(std::move(line->text))) return;
  Bytes ack = encode_chat_message(ChatAck{sequence});
  sink.send(ChannelId::Chat, ack);
}

}  // namespace drovane::target
