// The archive comes from the network (checked against the signed manifest,
// but unpacked before the executables inside are compared), so every entry is
// placed with descriptor-relative calls below one open folder: no path is
// ever resolved through a symbolic link, and nothing can land outside it.
#include "drovane/updater/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "drovane/base/fd_io.h"
#include "drovane/base/unique_fd.h"

namespace drovane::updater {
namespace {

using Fd = base::UniqueFd;

std::string os_error(int e) { return std::strerror(e); }

// libarchive leaves the error text unset for some damaged archives.
std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "알 수 없는 오류";
}

// Path components without empty ones and ".".
std::vector<std::string_view> components(std::string_view path) {
  // E.g. "a//./b/" gives {"a","b"}; the <= makes the text after the last slash a segment too, and
  // i passes the end after it.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// With O_NOFOLLOW and O_DIRECTORY a link fails with ELOOP and a file with ENOTDIR, which walk
// reports as passing through a link or file.
int open_dir_at(int parent, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Places one archive's entries under the root folder, counting entries and written bytes across
// all of them; root_ is borrowed, not closed here.
class Unpacker {
 public:
  Unpacker(int root, const UnpackLimits& limits) : root_(root), limits_(limits) {}

  std::expected<void, std::string> entry(archive* a, archive_entry* e) {
    // Counted before any other check, so refused entries also use up the limit.
    if (++entries_ > limits_.max_entries)
      return std::unexpected(fmt::format("묶음 항목이 너무 많음({}개 넘음)", limits_.max_entries));
    const char* raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) raw = archive_entry_pathname(e);
    if (raw == nullptr) return std::unexpected(std::string("묶음에 이름을 읽을 수 없는 항목이 있음"));
    const std::string_view path = raw;
    auto comps = components(path);
    // E.g. "/x", "" and "./" (no components left) are refused, as is any path with a ".."
    // component such as "a/../b".
    bool bad = path.empty() || path.front() == '/' || comps.empty();
    for (auto c : comps) bad = bad || c == "..";
    if (bad) return std::unexpected(fmt::format("묶음 항목 경로가 허용되지 않음: {}", path));
    if (archive_entry_hardlink(e) != nullptr) return std::unexpected(fmt::format("묶음에 하드 링크가 있음: {}", path));

    auto parent = walk(comps, path);
    if (!parent) return std::unexpected(parent.error());
    // walk gives Fd(-1) when the entry sits directly in the root.
    const int dir = parent->get() >= 0 ? parent->get() : root_;
    const std::string name(comps.back());
    const mode_t perm = archive_entry_perm(e) & 0777;  // no set-user-ID, set-group-ID or sticky bit

    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: {
        // Owner rights are added so later entries can be created inside; an existing name is
        // accepted only when it opens as a real folder, e.g. one already made by walk, otherwise
        // it counts as a duplicate.
        if (::mkdirat(dir, name.c_str(), perm | 0700) != 0) {
          if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", path, os_error(errno)));
          Fd existing(open_dir_at(dir, name));
          if (existing.get() < 0) return std::unexpected(fmt::format("묶음에 같은 항목이 두 번 있음: {}", path));
        }
        return {};
      }
      case AE_IFREG:
        return regular(a, dir, name, path, perm);
      case AE_IFLNK: {
        const char* target = archive_entry_symlink_utf8(e);
        if (target == nullptr) target = archive_entry_symlink(e);
        std::string joined;
        // Rebuilt from the cleaned components, e.g. "a/./b/l" becomes "a/b/l", so
        // link_stays_inside measures depth on that form.
        for (auto c : comps) joined += std::string(c) + "/";
        joined.pop_back();
        if (target == nullptr || !link_stays_inside(joined, target))
          return std::unexpected(fmt::format("묶음 밖을 가리키는 링크: {} → {}", path, target ? target : ""));
        // symlinkat never replaces an existing name, so an earlier entry of the same name surfaces
        // as EEXIST.
        if (::symlinkat(target, dir, name.c_str()) != 0) {
          if (errno == EEXIST) return std::unexpected(fmt::format("묶음에 같은 항목이 두 번 있음: {}", path));
          return std::unexpected(fmt::format("{}: {}", path, os_error(errno)));
        }
        return {};
      }
      default:
        return std::unexpected(fmt::format("묶음에 풀 수 없는 종류의 항목이 있음: {}", path));
    }
  }

 private:
  // Opens (creating when missing) every folder above the entry, refusing to
  // pass through a symbolic link or a file. Fd(-1) stands for the root.
  std::expected<Fd, std::string> walk(const std::vector<std::string_view>& comps, std::string_view path) {
    Fd current;
    // Stops before the last component, which is the entry itself.
    for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
      const int at = current.get() >= 0 ? current.get() : root_;
      const std::string name(comps[i]);
      // EEXIST is tolerated here; the following open decides whether the name is a usable folder.
      if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {}", path, os_error(errno)));
      Fd next(open_dir_at(at, name));
      if (next.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
          return std::unexpected(fmt::format("묶음 항목이 링크나 파일을 거쳐 감: {}", path));
        return std::unexpected(fmt::format("{}: {}", path, os_error(errno)));
      }
      // Moving in the next folder closes the previous one, so at most one folder descriptor is
      // held.
      current = std::move(next);
    }
    return current;
  }

  std::expected<void, std::string> regular(archive* a, int dir, const std::string& name, std::string_view path,
                                           mode_t perm) {
    // O_EXCL makes any name already placed, whether file, folder or link, fail instead of being
    // overwritten or followed; 0600 holds until the final fchmod.
    Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) return std::unexpected(fmt::format("묶음에 같은 항목이 두 번 있음: {}", path));
      return std::unexpected(fmt::format("{}: {}", path, os_error(errno)));
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) return std::unexpected(fmt::format("압축 풀기 실패: {}: {}", path, archive_error(a)));
      if (n == 0) break;
      // Counted as written, whatever sizes the archive declares.
      total_ += static_cast<std::uint64_t>(n);
      // The limit covers all entries together and is checked before the chunk that crosses it is
      // written.
      if (total_ > limits_.max_total_bytes)
        return std::unexpected(fmt::format("묶음 내용이 너무 큼({}바이트 넘음)", limits_.max_total_bytes));
      if (!base::write_all(fd.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))))
        return std::unexpected(fmt::format("{}: {}", path, os_error(errno)));
    }
    // The archive's rights are applied only after the content is complete.
    if (::fchmod(fd.get(), perm) != 0) return std::unexpected(fmt::format("{}: {}", path, os_error(errno)));
    return {};
  }

  int root_;
  UnpackLimits limits_;
  // Running totals over the whole archive, compared with limits_.
  std::uint64_t entries_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

// Allows only relative targets whose ".." steps come first and do not climb above the archive
// root. E.g. link "a/b/l" starts at depth 2: "../x" reaches 1 and passes, "../../../x" reaches -1
// and fails, "x/../y" fails because ".." follows a name.
bool link_stays_inside(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  auto where = components(link_path);
  if (where.empty()) return false;
  long depth = static_cast<long>(where.size()) - 1;  // the folder holding the link
  bool named = false;
  for (auto c : components(target)) {
    if (c == "..") {
      // A ".." after a name could climb out of a folder that is itself a link.
      if (named || --depth < 0) return false;
    } else {
      named = true;
    }
  }
  return true;
}

std::expected<void, std::string> unpack_update_archive(const std::filesystem::path& archive_path,
                                                       const std::filesystem::path& dest, const UnpackLimits& limits) {
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dest.string(), ec.message()));
  // Every entry is placed relative to this one descriptor.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(fmt::format("{}: {}", dest.string(), os_error(errno)));

  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return std::unexpected(std::string("압축 풀기 실패: 메모리 부족"));
  // Only the zip format is enabled, so other formats fail when the archive is opened or read.
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(fmt::format("압축 파일을 열 수 없음: {}", archive_error(a.get())));

  Unpacker unpacker(root.get(), limits);
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning (a name not convertible to the locale, say) still gives a
    // usable entry; anything worse ends the unpacking.
    if (r < ARCHIVE_WARN) return std::unexpected(fmt::format("압축 풀기 실패: {}", archive_error(a.get())));
    // Stops at the first refused entry; entries already placed stay in dest.
    if (auto ok = unpacker.entry(a.get(), e); !ok) return ok;
  }
  return {};
}

}  // namespace drovane::updater
