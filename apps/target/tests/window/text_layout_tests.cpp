// Wrapping text into drawn rows, and carets on those rows, with a made-up
// font: ASCII 1 wide, Hangul 2 wide, the zero-width space 0 wide.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "window/screens.h"
#include "window/text_layout.h"

namespace drovane::target {
namespace {

float advance(uint32_t c) {
  if (c == 0x200B) return 0;
  if (c >= 0xAC00 && c <= 0xD7A3) return 2;
  return 1;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string describe(const std::vector<TextRow>& rows) {
  std::string out;
  for (const auto& r : rows)
    out += "{" + std::to_string(r.begin) + "," + std::to_string(r.end) + "," + std::to_string(r.next) + "," +
           std::to_string(r.width) + "}";
  return out;
}

TEST(WrapTextRows, BreaksAtBlanksLineFeedsAndWidth) {
  const std::string zero_width = "\u200B";
  struct Case {
    std::string name, text;
    float wrap;
    std::vector<TextRow> rows;
    size_t max_rows = std::numeric_limits<size_t>::max();
  } cases[] = {
      {"empty text: one empty row", "", 5, {{0, 0, 0, 0}}},
      {"fits", "abc", 5, {{0, 3, 3, 3}}},
      {"a word longer than the row is cut", "abcdefgh", 5, {{0, 5, 5, 5}, {5, 8, 8, 3}}},
      {"breaks at the last blank, which hangs", "ab cd ef", 5, {{0, 5, 6, 5}, {6, 8, 8, 2}}},
      {"a long word after a short one starts a row", "ab cdefgh", 5, {{0, 2, 3, 2}, {3, 8, 8, 5}, {8, 9, 9, 1}}},
      {"a blank run wider than the row", "a        b", 5, {{0, 1, 9, 1}, {9, 10, 10, 1}}},
      {"leading blanks are drawn", "   ab", 5, {{0, 5, 5, 5}}},
      {"line feed", "a\nb", 5, {{0, 1, 2, 1}, {2, 3, 3, 1}}},
      {"a final line feed opens an empty row", "a\n", 5, {{0, 1, 2, 1}, {2, 2, 2, 0}}},
      {"blanks before a line feed are not drawn", "ab  \ncd", 5, {{0, 2, 5, 2}, {5, 7, 7, 2}}},
      {"empty lines", "\n\n", 5, {{0, 0, 1, 0}, {1, 1, 2, 0}, {2, 2, 2, 0}}},
      {"carriage return takes no room", "ab\r\ncd", 5, {{0, 3, 4, 2}, {4, 6, 6, 2}}},
      {"Hangul is cut between characters", "가나다라", 5, {{0, 6, 6, 4}, {6, 12, 12, 4}}},
      {"Hangul words break at blanks", "가나 다라", 5, {{0, 6, 7, 4}, {7, 13, 13, 4}}},
      {"malformed bytes are one character each", "\xff\xfe", 5, {{0, 2, 2, 2}}},
      {"zero-width characters: 128 a row",
       repeat(zero_width, 300),
       5,
       {{0, 384, 384, 0}, {384, 768, 768, 0}, {768, 900, 900, 0}}},
      {"the first row only", "abcdefgh", 5, {{0, 5, 5, 5}}, 1},
      {"a character wider than the row still takes one", "가a", 1, {{0, 3, 3, 2}, {3, 4, 4, 1}}},
  };
  for (const auto& c : cases) {
    auto rows = wrap_text_rows(c.text, c.wrap, advance, c.max_rows);
    EXPECT_EQ(rows, c.rows) << c.name << ": " << describe(rows);
  }
}

TEST(WrapTextRows, SeventyThousandCharactersMakeShortRows) {
  std::string text = repeat("0123456789", 7000);
  auto rows = wrap_text_rows(text, 100, advance);
  ASSERT_EQ(rows.size(), 700u);
  uint32_t at = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(r.begin, at);
    EXPECT_EQ(r.end - r.begin, 100u);
    at = r.next;
  }
  EXPECT_EQ(at, text.size());
  EXPECT_FLOAT_EQ(rows_width(rows), 100.0f);
  // Narrower characters than the width allows: the character cap ends rows.
  auto capped = wrap_text_rows(text, 1000, advance);
  ASSERT_EQ(capped.size(), (70000u + kMaxRowChars - 1) / kMaxRowChars);
  EXPECT_FLOAT_EQ(rows_width(capped), float(kMaxRowChars));
}

// Any bytes at all, as a peer may send them: the rows still cover the text
// end to end, stay short, and carets stay on them.
TEST(WrapTextRows, AnyBytesGiveRowsThatCoverTheText) {
  std::mt19937 rng(18);
  const std::vector<std::string> pieces = {
      "a", "W", " ", "\t", "\n", "\r", "가", "\u200B", "\xff", "\xe0\x80", "\xf0\x9f\x98\x80", std::string(1, '\0')};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = int(rng() % 300);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    const float wrap = float(rng() % 12);
    auto rows = wrap_text_rows(text, wrap, advance);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().begin, 0u);
    EXPECT_EQ(rows.back().next, text.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      const TextRow& row = rows[r];
      ASSERT_LE(row.begin, row.end);
      ASSERT_LE(row.end, row.next);
      if (r + 1 < rows.size()) {
        ASSERT_EQ(row.next, rows[r + 1].begin) << round;
        ASSERT_LT(row.begin, row.next) << round;
      }
      size_t chars = 0;
      for (size_t i = row.begin; i < row.end; i += utf8_char_at(text, i).length) ++chars;
      EXPECT_LE(chars, kMaxRowChars);
    }
    for (size_t offset = 0; offset <= text.size(); offset += 1 + rng() % 7) {
      CaretPlace place = caret_place(text, rows, offset, advance);
      ASSERT_LT(place.row, rows.size());
      size_t back = offset_at(text, rows, place.row, place.x, advance);
      EXPECT_GE(back, rows[place.row].begin);
      EXPECT_LE(back, text.size());
      EXPECT_LE(offset_on_next_row(text, rows, offset, 1, advance), text.size());
    }
  }
}

TEST(CaretOnRows, PlaceAndOffsetAgree) {
  struct Case {
    std::string text;
    size_t offset;
    CaretPlace place;
  } places[] = {
      {"ab cd ef", 0, {0, 0}}, {"ab cd ef", 2, {0, 2}}, {"ab cd ef", 5, {0, 5}},  // before the hanging blank
      {"ab cd ef", 6, {1, 0}}, {"ab cd ef", 8, {1, 2}}, {"abcdefgh", 5, {1, 0}},  // a cut row's end is the next row
      {"a\nb", 1, {0, 1}},     {"a\nb", 2, {1, 0}},     {"가나다라", 3, {0, 2}},
      {"", 0, {0, 0}},         {"abc", 99, {0, 3}},  // past the end: at the end
  };
  for (const auto& c : places) {
    auto rows = wrap_text_rows(c.text, 5, advance);
    EXPECT_EQ(caret_place(c.text, rows, c.offset, advance), c.place) << c.text << " @" << c.offset;
  }

  struct At {
    std::string text;
    size_t row;
    float x;
    size_t offset;
  } ats[] = {
      {"abcdefgh", 0, 1.4f, 1}, {"abcdefgh", 0, 1.6f, 2},
      {"abcdefgh", 0, 100, 4},  // a cut row ends before its last character
      {"abcdefgh", 1, 100, 8},  // the last row ends at the text's end
      {"abcdefgh", 7, 0, 5},    // rows past the last: the last
      {"a\nb", 0, 100, 1},      // before the line feed
      {"ab cd ef", 0, 100, 5},  // at the hanging blank
      {"가나다라", 0, 2.9f, 3}, {"가나다라", 1, 3.1f, 12},
      {"가나다라", 1, -5, 6},
  };
  for (const auto& c : ats) {
    auto rows = wrap_text_rows(c.text, 5, advance);
    EXPECT_EQ(offset_at(c.text, rows, c.row, c.x, advance), c.offset) << c.text << " row " << c.row << " x " << c.x;
  }
}

TEST(CaretOnRows, UpAndDownKeepTheColumn) {
  const std::string text = "abcdefgh";  // rows abcde | fgh
  auto rows = wrap_text_rows(text, 5, advance);
  EXPECT_EQ(offset_on_next_row(text, rows, 2, +1, advance), 7u);
  EXPECT_EQ(offset_on_next_row(text, rows, 7, -1, advance), 2u);
  EXPECT_EQ(offset_on_next_row(text, rows, 7, +1, advance), 7u);  // the last row: stays
  EXPECT_EQ(offset_on_next_row(text, rows, 1, -1, advance), 1u);  // the first row: stays
  EXPECT_EQ(offset_on_next_row(text, rows, 4, +1, advance), 8u);  // a shorter row: its end
  const std::string lines = "가나\nab\n";
  auto lrows = wrap_text_rows(lines, 5, advance);
  EXPECT_EQ(offset_on_next_row(lines, lrows, 6, +1, advance), 9u);   // after 나 (x 4) to after b
  EXPECT_EQ(offset_on_next_row(lines, lrows, 9, +1, advance), 10u);  // into the empty last row
}

TEST(ChatInputRows, CountWrappedRowsFromOneToThree) {
  struct Case {
    std::string text;
    uint32_t rows;
  } cases[] = {
      {"", 1},
      {"abc", 1},
      {"abcdefgh", 2},  // one line, wrapped
      {"ab cd ef", 2},  // wrapped at the blank
      {"a\n", 2},       // the caret's empty row counts
      {"a\nb", 2},
      {"1\n2\n3\n4\n5", 3},   // capped
      {repeat("가", 30), 3},  // fifteen rows of two, capped
      {repeat("가", 4), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_input_row_count(c.text, 5, advance), c.rows) << c.text;
  EXPECT_EQ(chat_input_row_count(repeat("가", 5), 10, advance), 1u);
}

}  // namespace
}  // namespace drovane::target
