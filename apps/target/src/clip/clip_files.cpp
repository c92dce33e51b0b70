/*
 * Prepares clipboard file transfers in both directions. Outgoing, collect_clip_files turns chosen
 * paths into a plan of entries, source paths and mtimes, clip_offer_hash fingerprints it, and
 * ClipArchiveSource streams the encoded list followed by every file's bytes in fixed-size chunks.
 * Incoming, unpack_clip_archive reads such an archive into a set folder under the base folder and
 * writes a marker last. prune_clip_sets then keeps only the newest sets, ordered by that marker's
 * time.
 */
#include "clip/clip_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "clip/clip_hash.h"
#include "drovane/base/fd_io.h"
#include "drovane/base/tmpdir.h"
#include "drovane/base/utf8.h"

namespace drovane::target {

using protocol::Bytes;
using protocol::ClipEntryKind;
using protocol::ClipFileEntry;

namespace {

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// File names are bytes here; the offer carries UTF-8.
std::string utf8_name(const fs::path& p) {
  std::string raw = p.filename().string();
  return base::lossy_utf8(raw);
}

// entries, sources and mtimes grow together for files only, so the n-th file entry matches
// sources[n] and mtimes[n]. The running total is added with an overflow check and capped at
// kClipMaxFilesTotal. A negative mtime is stored as 0.
std::expected<void, std::string> add_regular(ClipFilePlan& plan, const fs::path& path, const std::string& name,
                                             const struct stat& st) {
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t total = 0;
  if (__builtin_add_overflow(plan.total, size, &total)) return std::unexpected("total overflow");
  if (total > kClipMaxFilesTotal) return std::unexpected("total over 2 GiB");
  plan.total = total;
  plan.entries.push_back({ClipEntryKind::File, name, size});
  plan.sources.push_back(path);
  plan.mtimes.push_back(st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0);
  return {};
}

// The folder's own entry goes in before its children, so a receiver creates each folder before its
// contents. Recursion depth follows the folder depth.
std::expected<void, std::string> add_folder(ClipFilePlan& plan, const fs::path& path, const std::string& name) {
  plan.entries.push_back({ClipEntryKind::Folder, name, 0});
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  // Sorted, so that the same folder always gives the same list and hash.
  std::vector<fs::path> items;
  // A failed increment ends the loop; the ec check after it reports that failure.
  for (; it != fs::directory_iterator(); it.increment(ec)) items.push_back(it->path());
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  std::sort(items.begin(), items.end());
  for (const auto& item : items) {
    struct stat st {};
    // lstat does not follow links, so a linked folder is listed as a link and skipped.
    if (::lstat(item.c_str(), &st) != 0)
      return std::unexpected(fmt::format("{}: {}", item.string(), errno_text(errno)));
    // For example, "docs" and a child "a.txt" give "docs/a.txt".
    std::string child = name + "/" + utf8_name(item);
    if (S_ISDIR(st.st_mode)) {
      if (auto r = add_folder(plan, item, child); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      if (auto r = add_regular(plan, item, child, st); !r) return r;
    }
    // Links, devices, sockets and pipes are left out.
  }
  return {};
}

}  // namespace

// A top-level path that is neither folder nor regular file adds nothing and still succeeds.
std::expected<void, std::string> collect_clip_files(ClipFilePlan& plan, const fs::path& path, const std::string& name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", path.string(), errno_text(errno)));
  if (S_ISDIR(st.st_mode)) return add_folder(plan, path, name);
  if (S_ISREG(st.st_mode)) return add_regular(plan, path, name, st);
  return {};
}

// Each name is prefixed by its length, so "ab","c" and "a","bc" hash differently. The mtimes come
// last, so a touched file changes the hash even when names and sizes match.
uint64_t clip_offer_hash(const ClipFilePlan& plan) {
  Fnv1a64 h;
  h.update_u64_le(plan.entries.size());
  for (const auto& e : plan.entries) {
    h.update_u8(static_cast<uint8_t>(e.kind));
    h.update_u64_le(e.name.size());
    h.update(e.name);
    h.update_u64_le(e.size);
  }
  for (uint64_t m : plan.mtimes) h.update_u64_le(m);
  return h.finish();
}

// ---- outgoing archive ----

ClipArchiveSource::ClipArchiveSource(Bytes list, std::vector<uint64_t> sizes, std::vector<fs::path> sources)
    : list_(std::move(list)), sizes_(std::move(sizes)), sources_(std::move(sources)) {}

std::optional<Bytes> ClipArchiveSource::next_block() { return next_clip_archive_chunk(*this); }

// file_, file_open_ and file_left_ persist across calls, so one file may span several chunks. The
// result is less than want only once every listed file is used up. A zero-size file takes nothing
// and just advances file_.
size_t ClipArchiveSource::fill_from_file(uint8_t* out, size_t want) {
  size_t done = 0;
  while (done < want && file_ < sizes_.size()) {
    if (!file_open_) {
      file_open_ = true;
      file_left_ = sizes_[file_];
      reader_.reset();
      // Opened only when its turn comes; never through a link, never a pipe
      // or device that could block the worker.
      int fd = ::open(sources_[file_].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd >= 0) {
        struct stat st {};
        // The check is on the opened descriptor, so a path replaced by a non-regular file after
        // planning is read as zeros.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
          reader_ = filexfer::new_file_reader(fd);
        } else {
          ::close(fd);
        }
      }
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(want - done, file_left_));
    size_t got = reader_ ? reader_->read(out + done, take) : 0;
    // A file that shrank or failed keeps its listed size: zeros fill the rest.
    if (got < take) std::memset(out + done + got, 0, take - got);
    done += take;
    file_left_ -= take;
    if (file_left_ == 0) {
      reader_.reset();
      file_open_ = false;
      ++file_;
    }
  }
  return done;
}

// List bytes come first, then file bytes. The first chunk shorter than kClipArchiveChunk marks the
// stream finished. When the total is an exact multiple of the chunk size, the last full chunk is
// not marked finished, so the next call gets fill 0 and returns nullopt.
std::optional<Bytes> next_clip_archive_chunk(ClipArchiveSource& src) {
  if (src.finished_) return std::nullopt;
  Bytes piece(kClipArchiveChunk);
  size_t fill = 0;
  if (src.list_pos_ < src.list_.size()) {
    size_t take = std::min(kClipArchiveChunk, src.list_.size() - src.list_pos_);
    std::memcpy(piece.data(), src.list_.data() + src.list_pos_, take);
    src.list_pos_ += take;
    fill = take;
  }
  fill += src.fill_from_file(piece.data() + fill, kClipArchiveChunk - fill);
  if (fill < kClipArchiveChunk) src.finished_ = true;
  if (fill == 0) return std::nullopt;
  piece.resize(fill);
  return piece;
}

// ---- folders ----

std::expected<fs::path, std::string> clip_base_dir_for(std::optional<fs::path> tmpdir, const fs::path& shared) {
  // A given tmpdir is used as is. Otherwise a subfolder named after the effective uid under the
  // shared folder is created and checked as private first.
  if (tmpdir) return *tmpdir / "drovane_clip";
  fs::path own = shared / fmt::format("drovane-{}", ::geteuid());
  if (auto ok = ensure_private_clip_dir(own); !ok) return std::unexpected(ok.error());
  return own / "drovane_clip";
}

std::expected<fs::path, std::string> clip_base_dir() {
  const char* t = std::getenv("TMPDIR");
  // A non-empty TMPDIR makes base::temp_dir() the per-user base; otherwise it is treated as
  // shared.
  if (t != nullptr && *t != '\0') return clip_base_dir_for(base::temp_dir(), {});
  return clip_base_dir_for(std::nullopt, base::temp_dir());
}
fs::path clip_incoming_dir(const fs::path& base) { return base / ".incoming"; }
// For example, gen 26 gives "0000001a.dcf". Set folders use 16 hex digits of the key.
std::string clip_archive_name(uint32_t gen) { return fmt::format("{:08x}.dcf", gen); }
fs::path clip_set_dir(const fs::path& base, uint64_t key) { return base / fmt::format("{:016x}", key); }
std::string clip_marker_name() { return ".drovane_complete"; }
fs::path clip_marker_path(const fs::path& set_dir) { return set_dir / clip_marker_name(); }

// An existing folder is accepted only when lstat shows a real folder owned by this euid.
// Permission bits other than 0700 are reset to 0700.
std::expected<void, std::string> ensure_private_clip_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text(errno)));
  if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("{}: 심볼릭 링크", dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{}: 폴더가 아님", dir.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{}: 다른 사용자의 폴더", dir.string()));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("{}: {}", dir.string(), errno_text(errno)));
  return {};
}

void prune_clip_sets(const fs::path& base, size_t keep) {
  struct Set {
    int64_t mtime;
    fs::path path;
  };
  std::vector<Set> sets;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename() == ".incoming") continue;  // transfers in progress, not a set
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct stat mk {};
    int64_t mtime = 0;
    // Sets without a marker fall back to the folder's own mtime, in nanoseconds like the marker
    // time.
    if (::lstat(clip_marker_path(p).c_str(), &mk) == 0)
      mtime = mk.st_mtim.tv_sec * 1000000000ll + mk.st_mtim.tv_nsec;
    else
      mtime = st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
    sets.push_back({mtime, p});
  }
  if (sets.size() <= keep) return;
  // Oldest first; equal times are ordered by path so the choice is stable.
  std::sort(sets.begin(), sets.end(),
            [](const Set& a, const Set& b) { return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path; });
  // With 5 sets and keep 3, i runs 0 and 1, removing the two oldest.
  for (size_t i = 0; i + keep < sets.size(); ++i) fs::remove_all(sets[i].path, ec);
}

std::vector<std::string> clip_set_top_items(const fs::path& set_dir) {
  std::vector<std::string> items;
  std::error_code ec;
  for (fs::directory_iterator it(set_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n != clip_marker_name()) items.push_back(n);
  }
  std::sort(items.begin(), items.end());
  return items;
}

std::expected<std::vector<std::string>, std::string> unpack_clip_archive(const fs::path& archive,
                                                                         const fs::path& set_dir) {
  std::error_code ec;
  // Any earlier content under set_dir is removed first, so a new unpack starts empty.
  fs::remove_all(set_dir, ec);
  int afd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (afd < 0) return std::unexpected(fmt::format("archive: {}", errno_text(errno)));
  auto reader = filexfer::new_file_reader(afd);
  auto read_exact = [&](uint8_t* out, size_t n) { return reader->read(out, n) == n; };

  auto list = protocol::read_clip_file_list(read_exact);
  if (!list) return std::unexpected(fmt::format("file list refused ({})", static_cast<int>(list.error())));

  // A plain mkdir, so the base folder must already exist.
  if (::mkdir(set_dir.c_str(), 0777) != 0)
    return std::unexpected(fmt::format("{}: {}", set_dir.string(), errno_text(errno)));

  std::vector<std::string> tops;
  std::set<std::string> seen;
  std::vector<uint8_t> buf(filexfer::FileReader::kBufferSize);
  // File bytes follow the list in the list's order, so each File entry consumes exactly e.size
  // bytes from the reader.
  for (const auto& e : *list) {
    // Names were checked by read_clip_file_list: relative, no "." or ".."
    // component, no backslash, so every target stays inside set_dir.
    fs::path target = set_dir / e.name;
    if (e.kind == ClipEntryKind::Folder) {
      fs::create_directories(target, ec);
      // symlink_status refuses a target that exists as a link rather than a folder.
      if (ec || !fs::is_directory(fs::symlink_status(target)))
        return std::unexpected(fmt::format("{}: {}", e.name, ec ? ec.message() : "not a folder"));
    } else {
      fs::create_directories(target.parent_path(), ec);
      if (ec) return std::unexpected(fmt::format("{}: {}", e.name, ec.message()));
      // O_NOFOLLOW refuses a link at the file's own path; O_TRUNC empties an existing file.
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) return std::unexpected(fmt::format("{}: {}", e.name, errno_text(errno)));
      uint64_t left = e.size;
      bool ok = true;
      while (left > 0 && ok) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (reader->read(buf.data(), n) != n) {
          ok = false;  // the archive is shorter than its list says
          break;
        }
        ok = base::write_all(fd, std::span<const uint8_t>(buf.data(), n));
        left -= n;
      }
      if (::close(fd) != 0) ok = false;
      if (!ok) return std::unexpected(fmt::format("{}: 짧은 아카이브 또는 쓰기 실패", e.name));
    }
    // "docs/a.txt" gives "docs"; a name without '/' is kept whole. Each top name is kept once, in
    // first-seen order.
    std::string top = e.name.substr(0, e.name.find('/'));
    if (seen.insert(top).second) tops.push_back(top);
  }
  // The marker is written only after every entry succeeded, so a set folder without it was not
  // completed.
  if (!base::write_private_file(clip_marker_path(set_dir), base::OpenMode::Truncate, "1"))
    return std::unexpected("marker");
  return tops;
}

}  // namespace drovane::target
