#include "drovane/protocol/codec.h"

#include <algorithm>

namespace drovane::protocol {

std::string_view channel_label(uint8_t channel) {
  static constexpr std::string_view kLabels[] = {"video", "input", "video", "control",
                                                 "chat",  "file",  "clip",  "audio"};
  return channel < std::size(kLabels) ? kLabels[channel] : std::string_view{};
}

Bytes frame_tagged_payload(uint8_t channel, ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + 1);
  out.push_back(channel);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace {
template <typename T>
std::optional<T> read_be(ReadCursor& c) {
  if (c.remaining() < sizeof(T)) return std::nullopt;
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | c.data[c.pos + i]);
  c.pos += sizeof(T);
  return v;
}
template <typename T>
void write_be(Bytes& out, T v) {
  for (size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

std::optional<uint8_t> read_u8(ReadCursor& c) { return read_be<uint8_t>(c); }
std::optional<uint16_t> read_u16_be(ReadCursor& c) { return read_be<uint16_t>(c); }
std::optional<uint32_t> read_u32_be(ReadCursor& c) { return read_be<uint32_t>(c); }
std::optional<uint64_t> read_u64_be(ReadCursor& c) { return read_be<uint64_t>(c); }

std::optional<bool> read_bool(ReadCursor& c) {
  auto b = read_u8(c);
  if (!b) return std::nullopt;
  return *b != 0;
}

std::optional<Bytes> read_u32len_slice(ReadCursor& c) {
  auto len = read_u32_be(c);
  if (!len || c.remaining() < *len) return std::nullopt;
  auto first = c.data.begin() + static_cast<ptrdiff_t>(c.pos);
  Bytes out(first, first + static_cast<ptrdiff_t>(*len));
  c.pos += *len;
  return out;
}

std::optional<std::string> read_u32len_string(ReadCursor& c) {
  auto bytes = read_u32len_slice(c);
  if (!bytes || !is_valid_utf8(ByteView(*bytes))) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> read_u16len_string(ByteView payload, size_t& pos) {
  ReadCursor c(payload, pos);
  auto len = read_u16_be(c);
  if (!len || c.remaining() < *len) return std::nullopt;
  std::string text = lossy_utf8(payload.subspan(c.pos, *len));
  pos = c.pos + *len;
  return text;
}

std::string read_u16len_string_lenient(ByteView payload, size_t& pos) {
  ReadCursor c(payload, pos);
  auto len = read_u16_be(c);
  if (!len) return {};
  if (c.remaining() < *len) {
    pos = c.pos + *len;  // past the end: every later field reads as missing
    return {};
  }
  std::string text = lossy_utf8(payload.subspan(c.pos, *len));
  pos = c.pos + *len;
  return text;
}

void append_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append_bytes(Bytes& out, std::string_view bytes) { append_bytes(out, as_bytes(bytes)); }
void write_u8(Bytes& out, uint8_t v) { out.push_back(v); }
void write_u16_be(Bytes& out, uint16_t v) { write_be(out, v); }
void write_u32_be(Bytes& out, uint32_t v) { write_be(out, v); }
void write_u64_be(Bytes& out, uint64_t v) { write_be(out, v); }

void write_u32len_bytes(Bytes& out, ByteView bytes) {
  write_u32_be(out, static_cast<uint32_t>(bytes.size()));
  append_bytes(out, bytes);
}
void write_u32len_bytes(Bytes& out, std::string_view bytes) { write_u32len_bytes(out, as_bytes(bytes)); }

size_t utf8_boundary_prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  for (size_t n = max; n >= 1; --n) {
    auto b = static_cast<uint8_t>(text[n]);
    if (b < 0x80 || b > 0xBF) return n;
  }
  return 0;
}

void write_u16len_string_capped(Bytes& out, std::string_view text, uint16_t max) {
  size_t n = utf8_boundary_prefix(text, max);
  write_u16_be(out, static_cast<uint16_t>(n));
  append_bytes(out, text.substr(0, n));
}

void write_u16len_string_bytecut(Bytes& out, std::string_view text) {
  size_t n = std::min<size_t>(text.size(), 0xFFFF);
  write_u16_be(out, static_cast<uint16_t>(n));
  append_bytes(out, text.substr(0, n));
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the length
// of the maximal invalid prefix (at least 1).
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = at(i);
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    uint8_t b = at(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need + 1) return need + 1;
  bad = k;
  return 0;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(ByteView bytes) {
  std::string_view s = as_text(bytes);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    size_t n = utf8_sequence(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

}  // namespace drovane::protocol
