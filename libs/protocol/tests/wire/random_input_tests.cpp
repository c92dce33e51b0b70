// Seeded random and mutated-valid inputs through every decoder; run under
// the sanitizers, any read past a slice or overflow fails the test.
#include <random>

#include <gtest/gtest.h>

#include "drovane/base/utf8.h"
#include "drovane/protocol/chat.h"
#include "drovane/protocol/codec.h"
#include "drovane/protocol/control.h"

using namespace drovane::protocol;

namespace {

// Each decode gets its own exact-size heap copy so AddressSanitizer sees any
// read one byte past the end.
template <typename F>
void on_exact_copy(const Bytes& in, F&& f) {
  // Empty input still gets one allocated byte, but the view passed on has size 0, so any read from
  // it lands outside the slice.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[in.size() + (in.empty() ? 1 : 0)]);
  std::copy(in.begin(), in.end(), buf.get());
  f(ByteView(buf.get(), in.size()));
}

Bytes mutate(Bytes b, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 4), byte(0, 255);
  // Applies one to four random edits per message.
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    switch (op(rng)) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(byte(rng));
        break;
      case 1:
        // Truncates to a random shorter length, possibly zero.
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 2:
        b.push_back(static_cast<uint8_t>(byte(rng)));
        break;
      case 3:
        // Deletes a byte other than index 0, so the opcode or kind byte is never removed this way.
        if (b.size() > 1) b.erase(b.begin() + static_cast<ptrdiff_t>(1 + rng() % (b.size() - 1)));
        break;
      case 4:
        // Flipping the top bit can turn a small length into a huge one or ASCII into a stray UTF-8
        // byte.
        if (!b.empty()) b[rng() % b.size()] ^= 0x80;
        break;
    }
  }
  return b;
}

void exercise_readers(ByteView v) {
  ReadCursor c(v);
  while (c.remaining() > 0) {
    // The byte under the cursor picks the next reader, so random data tries all six readers at
    // many offsets.
    switch (v[c.pos] % 6) {
      case 0:
        (void)read_u32_be(c);
        break;
      case 1:
        (void)read_u64_be(c);
        break;
      case 2:
        (void)read_u32len_slice(c);
        break;
      case 3:
        (void)read_u32len_string(c);
        break;
      case 4: {
        // The u16 readers work on a copy of the position, so only the increment below moves the
        // cursor.
        size_t pos = c.pos;
        (void)read_u16len_string(v, pos);
        break;
      }
      default: {
        size_t pos = c.pos;
        (void)read_u16len_string_lenient(v, pos);
        (void)read_u16len_string_lenient(v, pos);
        break;
      }
    }
    // Advancing one byte each turn ends the loop after at most size turns, whatever the readers
    // did.
    if (c.remaining() > 0) ++c.pos;
  }
  (void)drovane::base::lossy_utf8(as_text(v));
  (void)drovane::base::is_valid_utf8(as_text(v));
}

}  // namespace

TEST(RandomInput, DecodersSurviveRandomBytes) {
  // A fixed seed makes any failure reproducible.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 40000; ++i) {
    Bytes b(rng() % 64);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Odd iterations force the first byte into 0..25, covering opcodes 0 to 24 and the first
    // unknown one.
    if (!b.empty() && (i % 2)) b[0] = static_cast<uint8_t>(b[0] % 26);  // valid opcode half the time
    on_exact_copy(b, [](ByteView v) {
      auto m = decode_control_message(v);
      // Encoding an accepted message is also run under the sanitizers.
      if (m) (void)encode_control_message(*m);
      (void)decode_chat_message(v);
      exercise_readers(v);
    });
  }
}

TEST(RandomInput, DecodersSurviveMutatedValidMessages) {
  DisplayList list{0, {{0, 1920, 1080, 1}, {1, 1280, 720, 0}}};
  std::vector<Bytes> seeds = {
      encode_control_message(SetBitrate{1800000}),
      encode_control_message(list),
      encode_control_message(AgentIdentity{3, "agent", "상담원"}),
      encode_control_message(Ignored14{true, "텍스트"}),
      encode_control_message(Ignored16{1, 2, 3, Bytes(20, 7)}),
      encode_control_message(Ignored24{"첫째", "second"}),
      encode_chat_message(ChatLine{1, "안녕하세요"}),
      encode_chat_message(ChatAck{9}),
  };
  std::mt19937 rng(77);
  size_t accepted = 0;
  for (int i = 0; i < 40000; ++i) {
    Bytes b = mutate(seeds[rng() % seeds.size()], rng);
    on_exact_copy(b, [&](ByteView v) {
      auto m = decode_control_message(v);
      if (m) {
        ++accepted;
        // Whatever decodes re-encodes and decodes to the same message.
        auto again = decode_control_message(encode_control_message(*m));
        ASSERT_TRUE(again);
        // For these three text-carrying types only a successful second decode is required, not
        // equality.
        if (!std::holds_alternative<AgentIdentity>(*m) && !std::holds_alternative<Ignored14>(*m) &&
            !std::holds_alternative<Ignored24>(*m)) {
          EXPECT_EQ(*again, *m);
        }
      }
      auto c = decode_chat_message(v);
      if (c) {
        EXPECT_EQ(decode_chat_message(encode_chat_message(*c)), c);
      }
      exercise_readers(v);
    });
  }
  // At least 1000 of the 40000 mutations must still decode as control messages.
  EXPECT_GT(accepted, 1000u);  // the mutations also keep many messages valid
}
