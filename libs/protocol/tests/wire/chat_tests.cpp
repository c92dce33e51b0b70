/*
 * Checks the chat codec against literal bytes. A line is kind 0, a big-endian u32 number and a
 * u32-length text; an acknowledgement is kind 1 and a u32. The decode table shows that bytes after
 * a line's declared text are ignored, and that short input, invalid UTF-8 or an unknown kind give
 * nothing.
 */
#include <gtest/gtest.h>

#include "drovane/protocol/chat.h"

using namespace drovane::protocol;

namespace {
// Builds a byte vector from int literals; each value keeps only its low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
}  // namespace

TEST(ChatCodec, LineAndAcknowledgementBytes) {
  EXPECT_EQ(encode_chat_message(ChatLine{1, "hi"}), B({0, 0, 0, 0, 1, 0, 0, 0, 2, 0x68, 0x69}));
  EXPECT_EQ(encode_chat_message(ChatAck{1}), B({1, 0, 0, 0, 1}));
  // 0x80000000 shows the number is written high byte first: 0x80, then three zeros, then a zero
  // length.
  EXPECT_EQ(encode_chat_message(ChatLine{0x80000000u, ""}), B({0, 0x80, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ChatCodec, Decode) {
  struct Case {
    const char* what;
    Bytes message;
    std::optional<ChatMsg> expected;
  } cases[] = {
      {"line", B({0, 0, 0, 0, 1, 0, 0, 0, 2, 'h', 'i'}), ChatLine{1, "hi"}},
      {"line with trailing bytes", B({0, 0, 0, 0, 1, 0, 0, 0, 1, 'h', 'i'}), ChatLine{1, "h"}},
      {"length one more than present", B({0, 0, 0, 0, 1, 0, 0, 0, 3, 'h', 'i'}), std::nullopt},
      {"8 bytes", B({0, 0, 0, 0, 1, 0, 0, 0}), std::nullopt},
      {"invalid UTF-8", B({0, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF}), std::nullopt},
      {"ack", B({1, 0, 0, 0, 7}), ChatAck{7}},
      {"short ack", B({1, 0, 0, 7}), std::nullopt},
      {"unknown kind", B({2, 0, 0, 0, 7}), std::nullopt},
      {"empty", B({}), std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = decode_chat_message(k.message);
    // Presence is compared first, so a mismatch never dereferences an empty optional.
    EXPECT_EQ(got.has_value(), k.expected.has_value()) << k.what;
    if (got && k.expected) {
      EXPECT_EQ(*got, *k.expected) << k.what;
    }
  }
}
