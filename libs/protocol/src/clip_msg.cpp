/*
 * Turns clip-channel messages into bytes and back, and writes and reads the clipboard file list.
 * Encoding writes the variant index as the tag byte and then that alternative's fields. Decoding
 * checks the tag, then expands a compile-time index sequence so that only the matching
 * decode_body<I> fills that alternative. The file-list reader pulls fixed-size pieces through the
 * caller's read_exact and validates each entry as it arrives, so a bad or truncated list fails at
 * its first faulty entry.
 */
#include "drovane/protocol/clip_msg.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "drovane/base/utf8.h"

namespace drovane::protocol {
namespace {

// Fills the alternative with index I from the cursor; false when a field is
// missing or a text is not valid UTF-8.
template <size_t I>
bool decode_body(ReadCursor& c, ClipMsg& out) {
  using T = std::variant_alternative_t<I, ClipMsg>;
  // The alternative is built apart from `out` and moved in only when every field was read, so a
  // failed decode leaves `out` untouched.
  T v{};
  // Each helper stores the field only on success; chained with &&, reading stops at the first
  // missing field.
  auto u32 = [&](uint32_t& x) {
    auto r = read_u32_be(c);
    if (!r) return false;
    x = *r;
    return true;
  };
  auto u64 = [&](uint64_t& x) {
    auto r = read_u64_be(c);
    if (!r) return false;
    x = *r;
    return true;
  };
  bool ok = true;
  if constexpr (std::is_same_v<T, clip::Text>) {
    auto s = read_u32len_string(c);
    ok = s.has_value();
    if (ok) v.text = std::move(*s);
  } else if constexpr (std::is_same_v<T, clip::ImageOffer>) {
    ok = u32(v.gen) && u32(v.length);
  } else if constexpr (std::is_same_v<T, clip::ImageBegin>) {
    ok = u32(v.gen) && u32(v.width) && u32(v.height) && u32(v.length);
  } else if constexpr (std::is_same_v<T, clip::ImageChunk> || std::is_same_v<T, clip::FilesChunk>) {
    // ImageChunk and FilesChunk share one layout: gen, index, then a u32-length data field.
    ok = u32(v.gen) && u32(v.index);
    if (ok) {
      auto d = read_u32len_vec(c);
      ok = d.has_value();
      if (ok) v.data = std::move(*d);
    }
  } else if constexpr (std::is_same_v<T, clip::ImageChunkAck> || std::is_same_v<T, clip::FilesChunkAck>) {
    ok = u32(v.gen) && u32(v.index);
  } else if constexpr (std::is_same_v<T, clip::FilesOffer>) {
    ok = u32(v.gen) && u32(v.count) && u64(v.total) && u64(v.hash);
  } else if constexpr (std::is_same_v<T, clip::FilesBegin>) {
    ok = u32(v.gen) && u32(v.length);
  } else {
    // ImageRequest, ImageEnd, FilesRequest, FilesEnd, FilesCancel, FilesDone.
    ok = u32(v.gen);
  }
  // emplace<I> selects the alternative by index, which is the tag.
  if (ok) out.emplace<I>(std::move(v));
  return ok;
}

template <size_t... I>
bool decode_by_tag(uint8_t tag, ReadCursor& c, ClipMsg& out, std::index_sequence<I...>) {
  // The fold runs over every index: for tag 4, only I == 4 calls decode_body<4>, and the comma
  // makes that term true, which stops the || chain. Non-matching indices give false, and when no
  // index matches, ok stays false.
  bool ok = false;
  (void)((tag == I ? (ok = decode_body<I>(c, out), true) : false) || ...);
  return ok;
}

}  // namespace

Bytes encode_clip_message(const ClipMsg& message) {
  Bytes out;
  // For example a FilesOffer is index 7, so the byte 7 is followed by 4 + 4 + 8 + 8 field bytes,
  // 25 bytes in all.
  write_u8(out, clip_tag(message));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, clip::Text>) {
          write_u32len_bytes(out, std::string_view(v.text));
        } else if constexpr (std::is_same_v<T, clip::ImageOffer>) {
          write_u32_be(out, v.gen);
          write_u32_be(out, v.length);
        } else if constexpr (std::is_same_v<T, clip::ImageBegin>) {
          write_u32_be(out, v.gen);
          write_u32_be(out, v.width);
          write_u32_be(out, v.height);
          write_u32_be(out, v.length);
        } else if constexpr (std::is_same_v<T, clip::ImageChunk> || std::is_same_v<T, clip::FilesChunk>) {
          // 12 is gen, index and the data length prefix, four bytes each.
          out.reserve(out.size() + 12 + v.data.size());
          write_u32_be(out, v.gen);
          write_u32_be(out, v.index);
          write_u32len_bytes(out, ByteView(v.data));
        } else if constexpr (std::is_same_v<T, clip::ImageChunkAck> || std::is_same_v<T, clip::FilesChunkAck>) {
          write_u32_be(out, v.gen);
          write_u32_be(out, v.index);
        } else if constexpr (std::is_same_v<T, clip::FilesOffer>) {
          write_u32_be(out, v.gen);
          write_u32_be(out, v.count);
          write_u64_be(out, v.total);
          write_u64_be(out, v.hash);
        } else if constexpr (std::is_same_v<T, clip::FilesBegin>) {
          write_u32_be(out, v.gen);
          write_u32_be(out, v.length);
        } else {
          // The six remaining alternatives carry only their gen.
          write_u32_be(out, v.gen);
        }
      },
      message);
  return out;
}

std::optional<ClipMsg> decode_clip_message(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  uint8_t tag = bytes[0];
  // Tags 15 to 255 are rejected before any field is read.
  if (tag >= std::variant_size_v<ClipMsg>) return std::nullopt;
  // Fields start right after the tag byte.
  ReadCursor c(bytes, 1);
  ClipMsg out;
  if (!decode_by_tag(tag, c, out, std::make_index_sequence<std::variant_size_v<ClipMsg>>{})) return std::nullopt;
  return out;
}

Bytes encode_clip_file_list(std::span<const ClipFileEntry> entries) {
  Bytes out;
  append_bytes(out, kClipFileListMagic);
  // The count covers files and folders alike.
  write_u32_be(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    write_u8(out, static_cast<uint8_t>(e.kind));
    write_u32len_bytes(out, std::string_view(e.name));
    // A folder is written with size 0 whatever its size field holds.
    write_u64_be(out, e.kind == ClipEntryKind::Folder ? 0 : e.size);
  }
  return out;
}

bool is_valid_clip_entry_name(std::string_view name) {
  // The 4096 limit counts bytes, not characters.
  if (name.empty() || name.size() > kClipMaxNameBytes) return false;
  if (!base::is_valid_utf8(name)) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  // A ':' as second byte is the drive-letter form, as in "C:x".
  if (name.size() >= 2 && name[1] == ':') return false;
  // Splits on '/'; a trailing or doubled slash yields an empty component, so "a/" and "a//b" fail.
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view comp =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::expected<std::vector<ClipFileEntry>, ClipListError> read_clip_file_list(
    const std::function<bool(uint8_t*, size_t)>& read_exact) {
  // Reads n bytes most significant first: 00 00 01 02 gives 258.
  auto be = [](const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  };
  // Four magic bytes, then the u32 entry count.
  uint8_t head[8];
  if (!read_exact(head, sizeof head)) return std::unexpected(ClipListError::Short);
  if (std::string_view(reinterpret_cast<const char*>(head), 4) != kClipFileListMagic)
    return std::unexpected(ClipListError::BadMagic);
  uint32_t count = static_cast<uint32_t>(be(head + 4, 4));
  if (count > kClipMaxEntries) return std::unexpected(ClipListError::TooManyEntries);
  std::vector<ClipFileEntry> entries;
  // The count is the agent's claim; grow as entries really arrive.
  entries.reserve(std::min<uint32_t>(count, 4096));
  for (uint32_t i = 0; i < count; ++i) {
    // The kind byte and the u32 name length are read as one five-byte piece.
    uint8_t kl[5];
    if (!read_exact(kl, sizeof kl)) return std::unexpected(ClipListError::Short);
    // An unknown kind fails before the name is read.
    if (kl[0] > 1) return std::unexpected(ClipListError::BadKind);
    uint32_t len = static_cast<uint32_t>(be(kl + 1, 4));
    // The length is checked before the resize, so the name buffer never grows past 4096 bytes
    // whatever the list claims.
    if (len == 0 || len > kClipMaxNameBytes) return std::unexpected(ClipListError::BadName);
    ClipFileEntry e;
    e.kind = static_cast<ClipEntryKind>(kl[0]);
    e.name.resize(len);
    if (!read_exact(reinterpret_cast<uint8_t*>(e.name.data()), len)) return std::unexpected(ClipListError::Short);
    if (!is_valid_clip_entry_name(e.name)) return std::unexpected(ClipListError::BadName);
    uint8_t sz[8];
    if (!read_exact(sz, sizeof sz)) return std::unexpected(ClipListError::Short);
    e.size = be(sz, 8);
    // Folders carry no contents whatever size they claim.
    if (e.kind == ClipEntryKind::Folder) e.size = 0;
    entries.push_back(std::move(e));
  }
  // The reader now stands just after the last entry's size field.
  return entries;
}

}  // namespace drovane::protocol
