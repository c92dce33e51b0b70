#pragma once
// The big-endian field readers and writers every session message is built
// from, the session channel numbers and the native framing of one message.
//
// Readers never read past the end of their slice: a field that does not fit
// gives nothing, and the caller drops the whole message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::protocol {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The byte that names a session channel.
enum class ChannelId : uint8_t {
  VideoFrames = 0,
  Input = 1,
  VideoParameterSets = 2,
  Control = 3,
  Chat = 4,
  File = 5,
  Clip = 6,
  Audio = 7,
};

inline constexpr uint8_t channel_byte(ChannelId c) { return static_cast<uint8_t>(c); }

// The lower-case label of a channel (also its WebRTC data-channel label);
// 0 and 2 are both "video". Numbers above 7 give an empty label.
std::string_view channel_label(uint8_t channel);

// Channel byte followed by the payload; nothing else (the packet boundary is
// the message boundary).
Bytes frame_tagged_payload(uint8_t channel, ByteView payload);

// A borrowed message and the offset of the next unread byte.
struct ReadCursor {
  ByteView data;
  size_t pos = 0;

  explicit ReadCursor(ByteView d, size_t p = 0) : data(d), pos(p) {}
  size_t remaining() const { return pos <= data.size() ? data.size() - pos : 0; }
};

// Each reader gives the value and advances, or gives nothing and leaves the
// position unchanged (except read_u32len_slice/string, see below).
std::optional<uint8_t> read_u8(ReadCursor& c);
std::optional<uint16_t> read_u16_be(ReadCursor& c);
std::optional<uint32_t> read_u32_be(ReadCursor& c);
std::optional<uint64_t> read_u64_be(ReadCursor& c);
// Any non-zero byte is true.
std::optional<bool> read_bool(ReadCursor& c);
// u32 length, then that many bytes (copied). When the bytes run short the
// four length bytes stay consumed; the message is dropped anyway.
std::optional<Bytes> read_u32len_slice(ReadCursor& c);
// read_u32len_slice, then strict UTF-8 validation.
std::optional<std::string> read_u32len_string(ReadCursor& c);

// u16 length, then that many bytes decoded leniently (invalid sequences become
// U+FFFD). Nothing, position unchanged, when the length or the bytes are missing.
std::optional<std::string> read_u16len_string(ByteView payload, size_t& pos);
// Never fails: missing length gives "" with the position unchanged; a text
// running past the end gives "" and moves the position to its declared end.
std::string read_u16len_string_lenient(ByteView payload, size_t& pos);

void append_bytes(Bytes& out, ByteView bytes);
void append_bytes(Bytes& out, std::string_view bytes);
void write_u8(Bytes& out, uint8_t v);
void write_u16_be(Bytes& out, uint16_t v);
void write_u32_be(Bytes& out, uint32_t v);
void write_u64_be(Bytes& out, uint64_t v);
// u32 byte count, then the bytes.
void write_u32len_bytes(Bytes& out, ByteView bytes);
void write_u32len_bytes(Bytes& out, std::string_view bytes);
// At most `max` bytes of the text cut at a character boundary
// (base::utf8_boundary_prefix), as a u16 length and the bytes.
void write_u16len_string_capped(Bytes& out, std::string_view text, uint16_t max);
// The first min(size, 65535) bytes, cut without regard to characters.
void write_u16len_string_bytecut(Bytes& out, std::string_view text);

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace drovane::protocol
