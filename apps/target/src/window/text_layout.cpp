/*
 * Wraps UTF-8 text into rows from glyph advances the caller supplies, and maps between byte
 * offsets and caret positions on those rows. wrap_text_rows builds the TextRow spans; caret_place,
 * offset_at and offset_on_next_row then read those rows together with the same text and advance
 * function, so the rows must have been made from that unchanged text. A carriage return counts as
 * zero width in every walk.
 */
#include "window/text_layout.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace drovane::target {

// Requires offset < text.size(); reading at the end is not guarded here.
Utf8Char utf8_char_at(std::string_view text, size_t offset) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  // The toolkit draws bytes below 0x80 as they are, NUL included.
  if (byte < 0x80) return {byte, 1};
  unsigned int c = 0;
  int n = ImTextCharFromUtf8(&c, text.data() + offset, text.data() + text.size());
  // Clamping the length to at least 1 guarantees that every loop stepping by it moves forward,
  // even on bytes the decoder rejects.
  return {c, static_cast<uint32_t>(std::max(n, 1))};
}

namespace {

bool is_blank(uint32_t c) { return c == ' ' || c == '\t'; }

// The toolkit skips carriage returns when it draws.
float advance_of(const GlyphAdvance& advance, uint32_t c) { return c == '\r' ? 0.0f : advance(c); }

}  // namespace

std::vector<TextRow> wrap_text_rows(std::string_view text, float wrap_width, const GlyphAdvance& advance,
                                    size_t max_rows) {
  std::vector<TextRow> rows;
  // TextRow holds 32-bit offsets, so only the first 4 GiB of a larger text are ever wrapped.
  const auto n = static_cast<uint32_t>(std::min<size_t>(text.size(), std::numeric_limits<uint32_t>::max()));
  uint32_t pos = 0;
  while (rows.size() < max_rows) {
    const uint32_t begin = pos;
    float x = 0;
    uint32_t chars = 0;
    // The blank run seen last, and the best break so far (after a run that
    // a character followed).
    bool in_blanks = false;
    uint32_t blanks_at = 0;
    float blanks_x = 0;
    // A break equal to `begin` means none was found yet; a blank run at the row's very start never
    // becomes a break, so leading blanks cannot produce an empty row.
    uint32_t break_end = begin, break_next = begin;
    float break_x = 0;
    bool ended_by_line_feed = false;
    bool wrapped = false;
    uint32_t i = begin;
    while (i < n) {
      const Utf8Char ch = utf8_char_at(text, i);
      if (ch.codepoint == '\n') {
        rows.push_back({begin, i, i + 1, in_blanks ? blanks_x : x});
        // Blanks before the line feed hang: for "ab  \n" the row is [0,2) with next 5, and its
        // width is that of "ab".
        if (in_blanks) rows.back().end = blanks_at;
        pos = i + 1;
        ended_by_line_feed = true;
        break;
      }
      const float adv = advance_of(advance, ch.codepoint);
      if (is_blank(ch.codepoint)) {
        if (!in_blanks) {
          in_blanks = true;
          blanks_at = i;
          blanks_x = x;
        }
      } else {
        if (in_blanks) {
          in_blanks = false;
          if (blanks_at > begin) {
            break_end = blanks_at;
            break_next = i;
            break_x = blanks_x;
          }
        }
        // Only a non-blank character can end a row, so blanks never wrap on their own. Example,
        // wrap 10 and advance 4: in "ab cd", reaching 'c' at x 12 gives 16 > 10, so the row
        // becomes [0,2) with width 8, and the next row starts at 'c' (offset 3).
        if (chars > 0 && (x + adv > wrap_width || chars >= kMaxRowChars)) {
          if (break_end > begin) {
            rows.push_back({begin, break_end, break_next, break_x});
            pos = break_next;
          } else {
            rows.push_back({begin, i, i, x});
            pos = i;
          }
          wrapped = true;
          break;
        }
      }
      x += adv;
      i += ch.length;
      ++chars;
    }
    if (ended_by_line_feed) {
      // A text ending in a line feed gets a final empty row at n, where the caret can stand after
      // it.
      if (pos >= n && rows.size() < max_rows) rows.push_back({n, n, n, 0});
      if (pos >= n) break;
      continue;
    }
    if (wrapped) continue;
    // The text's end.
    rows.push_back({begin, in_blanks ? blanks_at : n, n, in_blanks ? blanks_x : x});
    break;
  }
  return rows;
}

float rows_width(const std::vector<TextRow>& rows) {
  float w = 0;
  for (const auto& r : rows) w = std::max(w, r.width);
  return w;
}

namespace {

size_t row_of(const std::vector<TextRow>& rows, size_t offset) {
  // The last row that begins at or before the offset.
  auto it = std::upper_bound(rows.begin(), rows.end(), offset, [](size_t o, const TextRow& r) { return o < r.begin; });
  return it == rows.begin() ? 0 : static_cast<size_t>(it - rows.begin()) - 1;
}

// The offsets a caret may take on a row: [begin, limit].
size_t row_limit(std::string_view text, const std::vector<TextRow>& rows, size_t row) {
  if (row + 1 >= rows.size()) return text.size();
  const TextRow& r = rows[row];
  // A row with no span, such as the empty row at the end, has its begin as its only caret offset.
  if (r.next <= r.begin) return r.begin;
  // The last character boundary before `next`.
  size_t last = r.begin;
  for (size_t i = r.begin; i < r.next;) {
    last = i;
    i += utf8_char_at(text, i).length;
  }
  return last;
}

}  // namespace

CaretPlace caret_place(std::string_view text, const std::vector<TextRow>& rows, size_t offset,
                       const GlyphAdvance& advance) {
  if (rows.empty()) return {};
  offset = std::min(offset, text.size());
  const size_t row = row_of(rows, offset);
  float x = 0;
  for (size_t i = rows[row].begin; i < offset;) {
    const Utf8Char ch = utf8_char_at(text, i);
    if (ch.codepoint == '\n') break;
    x += advance_of(advance, ch.codepoint);
    i += ch.length;
  }
  return {row, x};
}

size_t offset_at(std::string_view text, const std::vector<TextRow>& rows, size_t row, float x,
                 const GlyphAdvance& advance) {
  if (rows.empty()) return 0;
  row = std::min(row, rows.size() - 1);
  const size_t limit = row_limit(text, rows, row);
  size_t i = rows[row].begin;
  float at = 0;
  while (i < limit) {
    const Utf8Char ch = utf8_char_at(text, i);
    if (ch.codepoint == '\n') break;
    const float adv = advance_of(advance, ch.codepoint);
    // With advance 8, an x of 3 stays before the character and an x of 5 moves past it.
    if (x < at + adv * 0.5f) break;  // nearer this character's left edge
    at += adv;
    i += ch.length;
  }
  return std::min(i, limit);
}

size_t offset_on_next_row(std::string_view text, const std::vector<TextRow>& rows, size_t offset, int delta,
                          const GlyphAdvance& advance) {
  if (rows.empty()) return 0;
  const CaretPlace here = caret_place(text, rows, offset, advance);
  // At the first or last row the offset stays the same, clamped to the text's end.
  if ((delta < 0 && here.row == 0) || (delta > 0 && here.row + 1 >= rows.size())) return std::min(offset, text.size());
  return offset_at(text, rows, delta < 0 ? here.row - 1 : here.row + 1, here.x, advance);
}

}  // namespace drovane::target
