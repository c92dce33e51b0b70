#pragma once
// Messages of the file channel (5). Both directions share one tag space and one
// layout per tag: a tag byte, the u32 request id, then the tag's fields.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace drovane::protocol {

inline constexpr uint8_t kFileChannel = 5;

struct ListingEntry {
  std::string name;
  bool folder = false;
  uint64_t size = 0;
  uint64_t modified = 0;
  bool operator==(const ListingEntry&) const = default;
};

namespace file {
struct ListDir {
  std::string path;
  bool operator==(const ListDir&) const = default;
};
struct DirListing {
  std::vector<ListingEntry> entries;
  bool operator==(const DirListing&) const = default;
};
struct Download {
  std::string path;
  bool operator==(const Download&) const = default;
};
struct UploadBegin {
  std::string path;
  uint64_t size = 0;
  bool operator==(const UploadBegin&) const = default;
};
struct DownloadBegin {
  uint64_t size = 0;
  bool operator==(const DownloadBegin&) const = default;
};
struct Chunk {
  uint32_t index = 0;
  std::vector<uint8_t> data;
  bool operator==(const Chunk&) const = default;
};
struct TransferEnd {
  bool operator==(const TransferEnd&) const = default;
};
struct ChunkAck {
  uint32_t index = 0;
  bool operator==(const ChunkAck&) const = default;
};
struct ErrorText {
  std::string text;
  bool operator==(const ErrorText&) const = default;
};
struct ListRoots {
  bool operator==(const ListRoots&) const = default;
};
struct Roots {
  std::vector<std::string> roots;
  bool operator==(const Roots&) const = default;
};
struct Delete {
  std::string path;
  bool operator==(const Delete&) const = default;
};
struct Rename {
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
struct MakeFolder {
  std::string path;
  bool operator==(const MakeFolder&) const = default;
};
struct Move {
  std::string from;
  std::string to;
  bool operator==(const Move&) const = default;
};
struct Copy {
  std::string from;
  std::string to;
  bool operator==(const Copy&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct UserFolder {
  uint8_t kind = 0;
  bool operator==(const UserFolder&) const = default;
};
struct UserFolderPath {
  uint8_t kind = 0;
  std::string path;
  bool operator==(const UserFolderPath&) const = default;
};
struct OpenFolder {
  std::string path;
  bool operator==(const OpenFolder&) const = default;
};
}  // namespace file

// The variant index is the tag byte (0 to 19).
using FileBody = std::variant<file::ListDir, file::DirListing, file::Download, file::UploadBegin, file::DownloadBegin,
                              file::Chunk, file::TransferEnd, file::ChunkAck, file::ErrorText, file::ListRoots,
                              file::Roots, file::Delete, file::Rename, file::MakeFolder, file::Move, file::Copy,
                              file::Done, file::UserFolder, file::UserFolderPath, file::OpenFolder>;
static_assert(std::variant_size_v<FileBody> == 20);

inline constexpr uint8_t kMaxUserFolderKind = 6;

struct FileMessage {
  uint32_t request_id = 0;
  FileBody body;
  uint8_t tag() const { return static_cast<uint8_t>(body.index()); }
  bool operator==(const FileMessage&) const = default;
};

// A message from the agent and one from the target app have the same form.
using FileRequest = FileMessage;
using FileResponse = FileMessage;

std::vector<uint8_t> encode_file_message(const FileMessage& message);

// Nothing when the message is malformed: unknown tag, a field that runs past
// the end, a text that is not valid UTF-8, or a folder kind above 6. Bytes after
// the last field are ignored.
std::optional<FileMessage> decode_file_message(std::span<const uint8_t> bytes);

}  // namespace drovane::protocol
