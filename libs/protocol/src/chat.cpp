/*
 * Encodes and decodes chat messages as a kind byte, a big-endian u32 sequence and, for a line
 * only, a u32-length text. The decoder reads the kind and the sequence before it branches, so an
 * acknowledgement needs five bytes and a line at least nine.
 */
#include "drovane/protocol/chat.h"

namespace drovane::protocol {

Bytes encode_chat_message(const ChatMsg& message) {
  Bytes out;
  if (const auto* line = std::get_if<ChatLine>(&message)) {
    // 9 is the kind byte, the four sequence bytes and the four length bytes in front of the text.
    out.reserve(9 + line->text.size());
    write_u8(out, kChatLineKind);
    write_u32_be(out, line->sequence);
    write_u32len_bytes(out, std::string_view(line->text));
  } else {
    const auto& ack = std::get<ChatAck>(message);
    write_u8(out, kChatAckKind);
    write_u32_be(out, ack.sequence);
  }
  return out;
}

std::optional<ChatMsg> decode_chat_message(ByteView message) {
  ReadCursor c(message);
  auto kind = read_u8(c);
  if (!kind) return std::nullopt;
  auto sequence = read_u32_be(c);
  if (!sequence) return std::nullopt;
  // An acknowledgement is complete after its sequence, so any bytes that follow are never read.
  if (*kind == kChatAckKind) return ChatAck{*sequence};
  if (*kind != kChatLineKind) return std::nullopt;
  auto text = read_u32len_string(c);
  if (!text) return std::nullopt;
  return ChatLine{*sequence, std::move(*text)};
}

}  // namespace drovane::protocol
