#pragma once
// Copied files on the clipboard: gathering a selection into a plan, streaming
// it as a ClipArchive, and the folder in the temporary directory where the
// agent's sets are unpacked.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drovane/filexfer/transfer.h"
#include "drovane/protocol/clip_msg.h"

namespace drovane::target {

namespace fs = std::filesystem;

inline constexpr uint64_t kClipMaxFilesTotal = 2147483648ull;  // 2 GiB
inline constexpr size_t kClipArchiveChunk = 16384;
inline constexpr size_t kClipKeepSets = 64;

// What an offer of copied files stands for.
struct ClipFilePlan {
  std::vector<protocol::ClipFileEntry> entries;
  std::vector<fs::path> sources;  // one per file entry, in list order
  std::vector<uint64_t> mtimes;   // seconds since 1970 per file entry (0 when unknown)
  uint64_t total = 0;             // bytes of all files

  uint32_t file_count() const { return static_cast<uint32_t>(sources.size()); }
};

// Adds a regular file or a whole folder tree under `name` (the name relative to
// the offer). Symbolic links and other kinds are skipped, at any depth: a link
// could pull in files from anywhere. Fails when a size or a folder cannot be
// read or the total would exceed 2 GiB.
std::expected<void, std::string> collect_clip_files(ClipFilePlan& plan, const fs::path& path, const std::string& name);

// FNV-1a 64 over the entry count, each entry (kind, name length, name, size)
// and every file's modification time, all integers u64 little-endian.
uint64_t clip_offer_hash(const ClipFilePlan& plan);

// The chunk source of an outgoing ClipArchive: the encoded file list, then
// every file's contents in list order, in 16384-byte pieces. Each file gives
// exactly its listed size; what cannot be read is sent as zero bytes.
class ClipArchiveSource final : public filexfer::ChunkSource {
 public:
  ClipArchiveSource(protocol::Bytes list, std::vector<uint64_t> sizes, std::vector<fs::path> sources);
  std::optional<protocol::Bytes> next_block() override;

 private:
  friend std::optional<protocol::Bytes> next_clip_archive_chunk(ClipArchiveSource& src);
  size_t fill_from_file(uint8_t* out, size_t want);

  protocol::Bytes list_;
  size_t list_pos_ = 0;
  std::vector<uint64_t> sizes_;
  std::vector<fs::path> sources_;
  size_t file_ = 0;  // index of the file being read
  bool file_open_ = false;
  uint64_t file_left_ = 0;                        // bytes of the listed size still to give
  std::unique_ptr<filexfer::FileReader> reader_;  // none: the rest is zeros
  bool finished_ = false;
};

std::optional<protocol::Bytes> next_clip_archive_chunk(ClipArchiveSource& src);

// ---- folders ----

// "drovane_clip" in this user's temporary folder: $TMPDIR when set (per-user
// on macOS). Without it the temporary folder would be /tmp, which every user
// of a Linux machine shares, so the clipboard folder goes into a folder of
// this user's own there, "drovane-{uid}" (mode 0700, created when missing).
// An error when that folder cannot be had, say because someone else made it.
std::expected<fs::path, std::string> clip_base_dir();
// The same for a given $TMPDIR value (none: unset or empty) and shared folder.
std::expected<fs::path, std::string> clip_base_dir_for(std::optional<fs::path> tmpdir, const fs::path& shared);
// ".incoming" below the base: one archive file per incoming transfer.
fs::path clip_incoming_dir(const fs::path& base);
// "{:08x}.dcf" of the files gen.
std::string clip_archive_name(uint32_t gen);
// The set folder: 16 lower-case hexadecimal digits of the offer hash (or gen).
fs::path clip_set_dir(const fs::path& base, uint64_t key);
// ".drovane_complete", written once a set is fully unpacked.
std::string clip_marker_name();
fs::path clip_marker_path(const fs::path& set_dir);

// Makes sure `dir` is a real folder of this user with mode 0700, creating it
// when missing and tightening its mode when looser. A symbolic link, a
// non-folder or a folder of another user is refused: the clipboard folder has
// a fixed name in a shared temporary folder.
std::expected<void, std::string> ensure_private_clip_dir(const fs::path& dir);

// Keeps the `keep` newest set folders (by the marker's modification time, the
// folder's when the marker is missing, 0 when neither can be read) and deletes
// the rest, oldest first.
void prune_clip_sets(const fs::path& base, size_t keep = kClipKeepSets);

// Unpacks a complete archive into `set_dir` (deleted first): validates the
// whole list, creates folders and files in list order, writes the marker.
// Gives the top-level names in order of first appearance.
std::expected<std::vector<std::string>, std::string> unpack_clip_archive(const fs::path& archive,
                                                                         const fs::path& set_dir);

// The top-level items of a completed set folder (all but the marker), sorted.
std::vector<std::string> clip_set_top_items(const fs::path& set_dir);

}  // namespace drovane::target
