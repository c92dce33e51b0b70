#pragma once
// Chat lines of the native road: a text line carries a sequence number and its
// text; the receiver answers with an acknowledgement of that number.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "drovane/protocol/codec.h"

namespace drovane::protocol {

struct ChatLine {  // kind 0
  uint32_t sequence = 0;
  std::string text;
  bool operator==(const ChatLine&) const = default;
};
struct ChatAck {  // kind 1
  uint32_t sequence = 0;
  bool operator==(const ChatAck&) const = default;
};
using ChatMsg = std::variant<ChatLine, ChatAck>;

inline constexpr uint8_t kChatLineKind = 0;
inline constexpr uint8_t kChatAckKind = 1;

Bytes encode_chat_message(const ChatMsg& message);

// Nothing for an unknown kind, a short message, a text running past the end
// or a text that is not valid UTF-8. Bytes after the fields are ignored.
std::optional<ChatMsg> decode_chat_message(ByteView message);

}  // namespace drovane::protocol
