/*
 * Shared building blocks for the wire formats: big-endian integers, booleans, length-prefixed byte
 * blocks and texts, and the one-byte channel tag put in front of a payload. Each reader takes a
 * ReadCursor and returns nullopt when too few bytes remain, moving the cursor only past what it
 * actually consumed. The lenient text reader is the exception and never fails. Each writer appends
 * to a Bytes buffer in the same layout its reader expects: a u32 length then raw bytes, or a u16
 * length then text.
 */
#include "drovane/protocol/codec.h"

#include <algorithm>

#include "drovane/base/byte_order.h"
#include "drovane/base/utf8.h"

namespace drovane::protocol {

std::string_view channel_label(uint8_t channel) {
  // The channel byte indexes the table directly; any value past its end gives an empty view.
  static constexpr std::string_view kLabels[] = {"video", "input", "video", "control", "chat", "file", "clip", "audio"};
  return channel < std::size(kLabels) ? kLabels[channel] : std::string_view{};
}

// The output is one channel byte followed by the payload unchanged, so channel 3 with payload {9}
// gives {3, 9}.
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
  // The length check comes before the load, so a short read leaves the cursor where it was.
  if (c.remaining() < sizeof(T)) return std::nullopt;
  const T v = base::load_be<T>(c.data.data() + c.pos);
  c.pos += sizeof(T);
  return v;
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

// When the length reads but the data is short, the cursor stays just past the four length bytes.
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
  // Invalid UTF-8 refuses the whole text instead of repairing it.
  if (!bytes || !base::is_valid_utf8(as_text(*bytes))) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Works on a local cursor and writes `pos` back only on success. Bad UTF-8 goes through
// base::lossy_utf8 instead of being refused.
std::optional<std::string> read_u16len_string(ByteView payload, size_t& pos) {
  ReadCursor c(payload, pos);
  auto len = read_u16_be(c);
  if (!len || c.remaining() < *len) return std::nullopt;
  std::string text = base::lossy_utf8(as_text(payload.subspan(c.pos, *len)));
  pos = c.pos + *len;
  return text;
}

// Never fails. A missing length returns empty and leaves `pos` unchanged.
std::string read_u16len_string_lenient(ByteView payload, size_t& pos) {
  ReadCursor c(payload, pos);
  auto len = read_u16_be(c);
  if (!len) return {};
  if (c.remaining() < *len) {
    pos = c.pos + *len;  // past the end: every later field reads as missing
    return {};
  }
  std::string text = base::lossy_utf8(as_text(payload.subspan(c.pos, *len)));
  pos = c.pos + *len;
  return text;
}

void append_bytes(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append_bytes(Bytes& out, std::string_view bytes) { append_bytes(out, as_bytes(bytes)); }
void write_u8(Bytes& out, uint8_t v) { out.push_back(v); }
void write_u16_be(Bytes& out, uint16_t v) { base::append_be(out, v); }
void write_u32_be(Bytes& out, uint32_t v) { base::append_be(out, v); }
void write_u64_be(Bytes& out, uint64_t v) { base::append_be(out, v); }

void write_u32len_bytes(Bytes& out, ByteView bytes) {
  write_u32_be(out, static_cast<uint32_t>(bytes.size()));
  append_bytes(out, bytes);
}
void write_u32len_bytes(Bytes& out, std::string_view bytes) { write_u32len_bytes(out, as_bytes(bytes)); }

// The u16 length written is the boundary-cut prefix, so the length always matches the bytes
// appended.
void write_u16len_string_capped(Bytes& out, std::string_view text, uint16_t max) {
  size_t n = base::utf8_boundary_prefix(text, max);
  write_u16_be(out, static_cast<uint16_t>(n));
  append_bytes(out, text.substr(0, n));
}

void write_u16len_string_bytecut(Bytes& out, std::string_view text) {
  // Cuts at 65535 bytes even inside a multibyte character.
  size_t n = std::min<size_t>(text.size(), 0xFFFF);
  write_u16_be(out, static_cast<uint16_t>(n));
  append_bytes(out, text.substr(0, n));
}

}  // namespace drovane::protocol
