#pragma once
// Messages of the clip channel (6) and the clipboard file list that starts
// every file archive. One tag byte, then big-endian fields; "bytes" fields are
// a u32 length and that many bytes. The gen of every image or file message is
// chosen by the offering side.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drovane/protocol/codec.h"

namespace drovane::protocol {

inline constexpr uint8_t kClipChannel = 6;

namespace clip {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct ImageOffer {
  uint32_t gen = 0;
  uint32_t length = 0;
  bool operator==(const ImageOffer&) const = default;
};
struct ImageRequest {
  uint32_t gen = 0;
  bool operator==(const ImageRequest&) const = default;
};
struct ImageBegin {
  uint32_t gen = 0, width = 0, height = 0, length = 0;
  bool operator==(const ImageBegin&) const = default;
};
struct ImageChunk {
  uint32_t gen = 0;
  uint32_t index = 0;
  Bytes data;
  bool operator==(const ImageChunk&) const = default;
};
struct ImageEnd {
  uint32_t gen = 0;
  bool operator==(const ImageEnd&) const = default;
};
struct ImageChunkAck {
  uint32_t gen = 0;
  uint32_t index = 0;
  bool operator==(const ImageChunkAck&) const = default;
};
struct FilesOffer {
  uint32_t gen = 0;
  uint32_t count = 0;  // files (folders are not counted)
  uint64_t total = 0;  // bytes of all files
  uint64_t hash = 0;   // offer hash of the set
  bool operator==(const FilesOffer&) const = default;
};
struct FilesRequest {
  uint32_t gen = 0;
  bool operator==(const FilesRequest&) const = default;
};
struct FilesBegin {
  uint32_t gen = 0;
  uint32_t length = 0;
  bool operator==(const FilesBegin&) const = default;
};
struct FilesChunk {
  uint32_t gen = 0;
  uint32_t index = 0;
  Bytes data;
  bool operator==(const FilesChunk&) const = default;
};
struct FilesEnd {
  uint32_t gen = 0;
  bool operator==(const FilesEnd&) const = default;
};
struct FilesChunkAck {
  uint32_t gen = 0;
  uint32_t index = 0;
  bool operator==(const FilesChunkAck&) const = default;
};
struct FilesCancel {
  uint32_t gen = 0;
  bool operator==(const FilesCancel&) const = default;
};
struct FilesDone {
  uint32_t gen = 0;
  bool operator==(const FilesDone&) const = default;
};
}  // namespace clip

// The variant index is the tag byte (0 to 14).
using ClipMsg =
    std::variant<clip::Text, clip::ImageOffer, clip::ImageRequest, clip::ImageBegin, clip::ImageChunk, clip::ImageEnd,
                 clip::ImageChunkAck, clip::FilesOffer, clip::FilesRequest, clip::FilesBegin, clip::FilesChunk,
                 clip::FilesEnd, clip::FilesChunkAck, clip::FilesCancel, clip::FilesDone>;
static_assert(std::variant_size_v<ClipMsg> == 15);

inline uint8_t clip_tag(const ClipMsg& m) { return static_cast<uint8_t>(m.index()); }

Bytes encode_clip_message(const ClipMsg& message);

// Nothing for an empty message, an unknown tag, a field that runs past the end
// or a Text that is not valid UTF-8. Bytes after the last field are ignored.
std::optional<ClipMsg> decode_clip_message(ByteView bytes);

// The reader of a "bytes" field.
inline std::optional<Bytes> read_u32len_vec(ReadCursor& c) { return read_u32len_slice(c); }

// ---- clipboard file list ----

inline constexpr std::string_view kClipFileListMagic = "DCF1";
inline constexpr uint32_t kClipMaxEntries = 1000000;
inline constexpr size_t kClipMaxNameBytes = 4096;

enum class ClipEntryKind : uint8_t { File = 0, Folder = 1 };

struct ClipFileEntry {
  ClipEntryKind kind = ClipEntryKind::File;
  std::string name;   // relative path, "/" between components
  uint64_t size = 0;  // 0 for a folder
  bool operator==(const ClipFileEntry&) const = default;
};

// "DCF1", u32 count, then per entry: kind u8, u32 name length, name, u64 size.
Bytes encode_clip_file_list(std::span<const ClipFileEntry> entries);

// Whether a name from a received list may be unpacked: 1 to 4096 bytes of
// UTF-8, no NUL and no backslash, not starting with "/", no ":" as the second
// byte, and no "/"-separated component that is empty, "." or "..". Anything
// else could place a file outside the set's folder.
bool is_valid_clip_entry_name(std::string_view name);

enum class ClipListError { Short, BadMagic, TooManyEntries, BadKind, BadName };

// Reads a file list through `read_exact` (fills the buffer completely or
// fails), so the list can come straight from an archive file. Validates every
// entry; the reader is left at the first byte after the list.
std::expected<std::vector<ClipFileEntry>, ClipListError> read_clip_file_list(
    const std::function<bool(uint8_t*, size_t)>& read_exact);

}  // namespace drovane::protocol
