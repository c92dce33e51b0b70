/*
 * Tests for the UTF-8 helpers and the byte-order helpers. `utf8_step` measures one sequence: its
 * length, whether it is valid, whether the text ended inside it, and its code point. `lossy_utf8`
 * turns each invalid step into one U+FFFD, encoded as EF BF BD. `decode_utf8` instead gives
 * nullopt for any bad input, and `append_utf8` encodes a single code point. `utf8_boundary_prefix`
 * shortens text without splitting a character. The load, store and append templates move an
 * integer's `sizeof` bytes in big- or little-endian order.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/base/byte_order.h"
#include "drovane/base/utf8.h"

using namespace drovane::base;

TEST(Utf8, ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8(std::string_view("hello 가")));
  EXPECT_FALSE(is_valid_utf8(std::string_view("\xC0\xAF")));          // overlong
  EXPECT_FALSE(is_valid_utf8(std::string_view("\xED\xA0\x80")));      // surrogate
  EXPECT_FALSE(is_valid_utf8(std::string_view("\xF4\x90\x80\x80")));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8(std::string_view("\xEA\xB0")));          // truncated
  // EA B0 is a good two-byte start that the A breaks, so the pair becomes one replacement and the
  // A survives.
  EXPECT_EQ(lossy_utf8("\xEA\xB0"
                       "A"),
            "\xEF\xBF\xBD"
            "A");
  // FF and FE can never start a sequence, so each becomes its own replacement.
  EXPECT_EQ(lossy_utf8("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("ok"), "ok");
}

// An invalid step covers only the bytes that were still valid. For C0 AF, the lead C0 is rejected
// alone and AF is then a lone continuation, which gives two replacements. E2 82 is a good prefix
// and gives one. ED A0 80 gives three, because ED is rejected at the second byte.
TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"한글.txt", "한글.txt"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC0\xAF", R + R},  // overlong: each byte on its own
      {"\xE2\x82", R},      // truncated sequence: one replacement
      {"\xE2\x82"
       "x",
       R + "x"},
      {"\xED\xA0\x80", R + R + R},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

// One step at the start of each text: how far it goes and what it read.
TEST(Utf8, StepMeasuresSequencesAndInvalidPrefixes) {
  // `length` is the whole sequence when valid. Otherwise it counts the lead plus any continuation
  // bytes that fit, for example 2 for E2 82 x. `cut` is set only when the text ends inside a
  // prefix that was still good.
  struct Case {
    std::string text;
    std::size_t length;
    bool valid, cut;
    char32_t code_point;
  } cases[] = {
      {"A", 1, true, false, U'A'},
      {std::string(1, '\0'), 1, true, false, 0},
      {"\xC2\x80", 2, true, false, 0x80},
      {"\xDF\xBF", 2, true, false, 0x7FF},
      {"\xE0\xA0\x80", 3, true, false, 0x800},
      {"가", 3, true, false, 0xAC00},
      {"\xEF\xBF\xBF", 3, true, false, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, true, false, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, true, false, 0x10FFFF},
      {"\x80", 1, false, false, 0},              // lone continuation byte
      {"\xC1\xBF", 1, false, false, 0},          // overlong lead
      {"\xE0\x9F\x80", 1, false, false, 0},      // overlong three-byte form
      {"\xED\xA0\x80", 1, false, false, 0},      // surrogate
      {"\xF4\x90\x80\x80", 1, false, false, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 1, false, false, 0},
      {"\xE2\x82x", 2, false, false, 0},  // broken after one good byte
      {"\xF0\x9F\x98x", 3, false, false, 0},
      {"\xE2\x82", 2, false, true, 0},  // cut by the end
      {"\xF0", 1, false, true, 0},
  };
  for (const auto& c : cases) {
    const Utf8Step st = utf8_step(c.text, 0);
    EXPECT_EQ(st.length, c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(st.valid, c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(st.cut, c.cut) << testing::PrintToString(c.text);
    // The code point is compared only for valid steps.
    if (c.valid) {
      EXPECT_EQ(st.code_point, c.code_point) << testing::PrintToString(c.text);
    }
  }
}

TEST(Utf8, StrictDecodingAndEncodingRoundTrip) {
  EXPECT_EQ(decode_utf8("a가😀"), std::u32string(U"a가😀"));
  EXPECT_EQ(decode_utf8(""), std::u32string());
  EXPECT_EQ(decode_utf8("ok\xE2\x82"), std::nullopt);
  // ED B0 80 would encode a low surrogate, so strict decoding rejects it.
  EXPECT_EQ(decode_utf8("\xED\xB0\x80"), std::nullopt);
  // Code points at the edges of each encoded length and on both sides of the surrogate gap (D7FF
  // and E000) must survive encoding and decoding unchanged.
  for (char32_t cp : {U'\0', U'~', char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xD7FF}, char32_t{0xE000},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    append_utf8(s, cp);
    EXPECT_EQ(decode_utf8(s), std::u32string(1, cp)) << static_cast<uint32_t>(cp);
  }
}

TEST(Utf8, BoundaryPrefixNeverCutsACharacter) {
  struct Case {
    std::string text;
    // `expected` is the largest byte count no greater than `max` that ends on a character
    // boundary. Each Hangul syllable here takes 3 bytes, so a `max` of 2 on "가" gives 0, and a
    // `max` of 5 on "가나" gives 3.
    std::size_t max, expected;
  } cases[] = {
      {"abc", 5, 3},  {"abc", 2, 2}, {"가나", 3, 3}, {"가나", 4, 3},
      {"가나", 5, 3}, {"가", 2, 0},  {"a가", 2, 1},  {"", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_boundary_prefix(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST(ByteOrder, BigAndLittleEndianForms) {
  const std::uint8_t bytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  // `load_be` reads only `sizeof(T)` bytes, with the first byte most significant. `load_le` reads
  // them in reverse order.
  EXPECT_EQ(load_be<std::uint8_t>(bytes), 0x01u);
  EXPECT_EQ(load_be<std::uint16_t>(bytes), 0x0123u);
  EXPECT_EQ(load_be<std::uint32_t>(bytes), 0x01234567u);
  EXPECT_EQ(load_be<std::uint64_t>(bytes), 0x0123456789ABCDEFull);
  EXPECT_EQ(load_le<std::uint16_t>(bytes), 0x2301u);
  EXPECT_EQ(load_le<std::uint32_t>(bytes), 0x67452301u);

  std::uint8_t out[8] = {};
  store_be<std::uint32_t>(out, 0xDEADBEEF);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
  store_le<std::uint32_t>(out, 0xDEADBEEF);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
  // Storing the big-endian load of `bytes` writes back exactly the same eight bytes.
  store_be<std::uint64_t>(out, 0x0123456789ABCDEFull);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), std::vector<std::uint8_t>(bytes, bytes + 8));

  std::vector<std::uint8_t> v;
  append_be<std::uint16_t>(v, 0xBEEF);
  append_be<std::uint8_t>(v, 0x7F);
  EXPECT_EQ(v, (std::vector<std::uint8_t>{0xBE, 0xEF, 0x7F}));
  std::string s;
  append_be<std::uint32_t>(s, 0x41FF0042);
  // 0x41FF0042 appends A, FF, a NUL and B. The expected string is given its length explicitly so
  // that the NUL is not taken as its end.
  EXPECT_EQ(s, std::string("A\xFF\0B", 4));
}
