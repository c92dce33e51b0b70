#pragma once
// Text broken into rows for drawing, and the way between byte offsets and row
// positions, for the chat bubbles, the chat field and wrapped notices.
//
// The toolkit reserves four vertices per byte of every text it is handed and
// indexes them with 16 bits, so text from outside is never handed over whole:
// it is wrapped here into rows that are each short, and only the rows that
// can be seen are drawn. Glyph advances come from the caller, which keeps
// these rules free of any font.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace drovane::target {

// One row of a wrapped text, as byte offsets into it: [begin, end) is drawn;
// [end, next) is what the row broke at (blanks or the line feed), not drawn;
// the following row starts at `next`.
struct TextRow {
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t next = 0;
  float width = 0;  // advance of [begin, end)
  bool operator==(const TextRow&) const = default;
};

// Horizontal advance of one character, in pixels.
using GlyphAdvance = std::function<float(uint32_t codepoint)>;

// Characters on one row at most. Width alone never ends a row of zero-width
// characters; this keeps every drawn row far below the toolkit's 65,535
// vertices (at most 4 bytes a character, 4 vertices a byte).
inline constexpr uint32_t kMaxRowChars = 128;

// One character of UTF-8 as the toolkit reads it (malformed bytes become
// U+FFFD, characters beyond 16 bits too); `length` is at least 1.
struct Utf8Char {
  uint32_t codepoint = 0;
  uint32_t length = 1;
};
Utf8Char utf8_char_at(std::string_view text, size_t offset);

// Wraps `text` into rows no wider than `wrap_width`: a row breaks at its last
// run of blanks (space, tab) followed by a character that no longer fits,
// else before the first character that no longer fits (a row holds at least
// one character), and always at a line feed; blanks where a row breaks hang
// past its end. No row holds more than kMaxRowChars characters. There is
// always at least one row: an empty text, and a text that ends with a line
// feed, end with an empty row. `max_rows` stops early (the first row of a
// long text that shows only one, say).
std::vector<TextRow> wrap_text_rows(std::string_view text, float wrap_width, const GlyphAdvance& advance,
                                    size_t max_rows = std::numeric_limits<size_t>::max());

// Widest drawn part of the rows.
float rows_width(const std::vector<TextRow>& rows);

// Where a caret at byte `offset` stands: its row and its x from the row's left.
struct CaretPlace {
  size_t row = 0;
  float x = 0;
  bool operator==(const CaretPlace&) const = default;
};
CaretPlace caret_place(std::string_view text, const std::vector<TextRow>& rows, size_t offset,
                       const GlyphAdvance& advance);

// The caret offset on row `row` nearest to `x`. A row owns the offsets from
// its begin up to, not including, its next (the last row up to the text's
// end), so a caret put at the far end of a row that was cut mid-word lands on
// its last character's left, never on the following row.
size_t offset_at(std::string_view text, const std::vector<TextRow>& rows, size_t row, float x,
                 const GlyphAdvance& advance);

// The caret offset one row up (`delta` -1) or down (+1) from `offset`,
// keeping its x; it stays put on the first or last row.
size_t offset_on_next_row(std::string_view text, const std::vector<TextRow>& rows, size_t offset, int delta,
                          const GlyphAdvance& advance);

}  // namespace drovane::target
