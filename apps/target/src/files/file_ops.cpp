#include "files/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "drovane/base/fd_io.h"
#include "drovane/base/utf8.h"
#include "drovane/protocol/codec.h"

namespace drovane::target {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// Opens a folder for reading its entries without following a symbolic link at
// the last step.
FileResult<DirPtr> open_dir_nofollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  return DirPtr(d);
}

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = utf8_locale();
  if (!loc) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
}

// Lexical clean-up of "." and ".." in an absolute path.
std::string normalize_lexically(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view p = path;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> real_path(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

// Where an absolute path points once the part that exists is resolved: the
// real path of its longest existing ancestor with the rest appended.
std::string resolve_existing_prefix(const std::string& path) {
  std::string p = normalize_lexically(path);
  std::string rest;
  while (true) {
    if (auto r = real_path(p)) return normalize_lexically(*r + rest);
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos || p == "/") return normalize_lexically(path);
    rest = p.substr(slash) + rest;
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

// Copies one regular file's content. The destination is opened without
// truncation first so that a destination that is the source itself (for
// example through a hard link) is refused before anything is lost.
FileResult<> copy_file_content(const std::string& from, const std::string& to) {
  auto src = open_regular_file(from);
  if (!src) return std::unexpected(src.error());
  FdCloser src_closer{src->fd};
  struct stat sst {};
  if (::fstat(src->fd, &sst) != 0) return std::unexpected(os_error(errno));

  int dfd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (dfd < 0) return std::unexpected(os_error(errno));
  FdCloser dst_closer{dfd};
  struct stat dst {};
  if (::fstat(dfd, &dst) != 0) return std::unexpected(os_error(errno));
  if (dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino)
    return std::unexpected(FileServiceError{std::string(kOntoItselfText)});
  if (::ftruncate(dfd, 0) != 0) return std::unexpected(os_error(errno));

  // The source was opened non-blocking; for a regular file that changes nothing.
  std::vector<uint8_t> buf(262144);
  while (true) {
    ssize_t n = ::read(src->fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    if (!base::write_all(dfd, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))))
      return std::unexpected(os_error(errno ? errno : EIO));
  }
  ::fchmod(dfd, sst.st_mode & 0777);
  return {};
}

}  // namespace

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

FileServiceError os_error(int error) { return FileServiceError{os_error_text(error)}; }

std::string fmt_file_service_error(const FileServiceError& error) { return "io error: " + error.text; }

std::string lower_case(std::string_view text) {
  const std::string valid = base::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const base::Utf8Step ch = base::utf8_step(valid, i);
    if (ch.code_point == 0x130) {
      // Capital I with dot above lower-cases to two code points.
      out += "i\xCC\x87";
    } else {
      base::append_utf8(out, lower_code_point(ch.code_point));
    }
    i += ch.length;
  }
  return out;
}

bool compare_dir_entries(const protocol::ListingEntry& a, const protocol::ListingEntry& b) {
  if (a.folder != b.folder) return a.folder;
  // std::string compares as unsigned bytes; a prefix sorts first.
  return lower_case(a.name) < lower_case(b.name);
}

FileResult<> check_absolute(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return std::unexpected(FileServiceError{fmt::format(fmt::runtime(kNotAbsoluteText), path)});
  return {};
}

std::optional<std::string> parent_folder(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

FileResult<std::vector<protocol::ListingEntry>> list_dir(const std::string& path) {
  DIR* raw = ::opendir(path.c_str());
  if (!raw) return std::unexpected(os_error(errno));
  DirPtr d(raw);
  int dfd = ::dirfd(raw);
  std::vector<protocol::ListingEntry> entries;
  errno = 0;
  while (dirent* e = ::readdir(raw)) {
    if (is_dot_or_dotdot(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    protocol::ListingEntry entry;
    entry.name = base::lossy_utf8(e->d_name);
    entry.folder = S_ISDIR(st.st_mode);
    entry.size = entry.folder ? 0 : static_cast<uint64_t>(st.st_size);
    entry.modified = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), compare_dir_entries);
  return entries;
}

FileResult<> create_dir_all(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(EEXIST));
  }
  // Up from the folder itself until a mkdir succeeds or an ancestor exists,
  // then down again: a tree walk that creates each folder below an existing
  // one costs a single mkdir per folder.
  std::vector<std::string> missing;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  while (true) {
    if (::mkdir(p.c_str(), 0777) == 0) break;
    int e = errno;
    if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    auto parent = parent_folder(p);
    if (e != ENOENT || !parent) return std::unexpected(os_error(e));
    missing.push_back(std::move(p));
    p = std::move(*parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) continue;
    int e = errno;
    if (e == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(os_error(e));
  }
  return {};
}

FileResult<std::string> entry_path(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The kernel resolves a trailing slash or "." through a symbolic link, so
  // lstat and O_NOFOLLOW would both see the folder behind it.
  std::string_view last = p.substr(p.find_last_of('/') + 1);
  if (last == "." || last == "..")
    return std::unexpected(FileServiceError{fmt::format(fmt::runtime(kDotPathText), path)});
  std::string out = p.starts_with('/') ? "/" : "";
  size_t i = 0;
  while (i < p.size()) {
    size_t j = std::min(p.find('/', i), p.size());
    auto part = p.substr(i, j - i);
    // ".." stays: only the kernel knows what it leads to when links are involved.
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

FileResult<> delete_path(const std::string& given) {
  auto entry = entry_path(given);
  if (!entry) return std::unexpected(entry.error());
  const std::string& path = *entry;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  // Post-order walk with an explicit stack: a folder is removed once its
  // entries are gone. Symbolic links are unlinked themselves, never entered.
  struct Frame {
    std::string path;
    bool expanded;
  };
  std::vector<Frame> stack{{path, false}};
  while (!stack.empty()) {
    if (stack.back().expanded) {
      if (::rmdir(stack.back().path.c_str()) != 0) return std::unexpected(os_error(errno));
      stack.pop_back();
      continue;
    }
    stack.back().expanded = true;
    std::string dir = stack.back().path;
    auto d = open_dir_nofollow(dir);
    if (!d) return std::unexpected(d.error());
    int dfd = ::dirfd(d->get());
    while (dirent* e = ::readdir(d->get())) {
      if (is_dot_or_dotdot(e->d_name)) continue;
      struct stat est {};
      if (::fstatat(dfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error(errno));
      if (S_ISDIR(est.st_mode)) {
        stack.push_back({join(dir, e->d_name), false});
      } else if (::unlinkat(dfd, e->d_name, 0) != 0) {
        return std::unexpected(os_error(errno));
      }
    }
  }
  return {};
}

FileResult<> rename_entry(const std::string& path, const std::string& new_name) {
  if (new_name.empty() || new_name.find_first_of("/\\") != std::string::npos)
    return std::unexpected(FileServiceError{std::string(kBadNameText)});
  auto parent = parent_folder(path);
  if (!parent) return std::unexpected(FileServiceError{std::string(kNoParentText)});
  if (::rename(path.c_str(), join(*parent, new_name).c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

FileResult<> make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(os_error(errno));
  return {};
}

FileResult<OpenedFile> open_regular_file(const std::string& path) {
  // Looked at before opening so that a device is never opened at all; checked
  // again on the descriptor in case the path changed in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileServiceError{std::string(kNotRegularFileText)});
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileServiceError{std::string(kNotRegularFileText)});
  }
  return OpenedFile{fd, static_cast<uint64_t>(st.st_size)};
}

FileResult<> visit_tree_recursive(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (auto parent = parent_folder(to)) {
      if (auto r = create_dir_all(*parent); !r) return r;
    }
    return copy_file_content(from, to);
  }
  std::vector<std::pair<std::string, std::string>> stack{{from, to}};
  while (!stack.empty()) {
    auto [src, dst] = std::move(stack.back());
    stack.pop_back();
    if (auto r = create_dir_all(dst); !r) return r;
    auto d = open_dir_nofollow(src);
    if (!d) return std::unexpected(d.error());
    int dfd = ::dirfd(d->get());
    while (dirent* e = ::readdir(d->get())) {
      if (is_dot_or_dotdot(e->d_name)) continue;
      struct stat est {};
      if (::fstatat(dfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error(errno));
      std::string s = join(src, e->d_name), t = join(dst, e->d_name);
      if (S_ISDIR(est.st_mode)) {
        stack.emplace_back(std::move(s), std::move(t));
      } else if (auto r = copy_file_content(s, t); !r) {
        return r;
      }
    }
  }
  return {};
}

FileResult<> check_not_into_itself(const std::string& from, const std::string& to) {
  struct stat fst {};
  if (::lstat(from.c_str(), &fst) != 0) return {};  // the operation reports it
  if (S_ISDIR(fst.st_mode)) {
    auto f = real_path(from);
    if (!f) return {};
    std::string t = resolve_existing_prefix(to);
    std::string prefix = *f == "/" ? *f : *f + "/";
    if (t == *f || t.starts_with(prefix)) return std::unexpected(FileServiceError{std::string(kIntoItselfText)});
    return {};
  }
  struct stat tst {};
  // The entry itself (a link moves as a link) and, for copies, the file behind it.
  if (::lstat(to.c_str(), &tst) == 0 && tst.st_dev == fst.st_dev && tst.st_ino == fst.st_ino)
    return std::unexpected(FileServiceError{std::string(kOntoItselfText)});
  struct stat fs2 {
  }, ts2{};
  if (::stat(from.c_str(), &fs2) == 0 && ::stat(to.c_str(), &ts2) == 0 && fs2.st_dev == ts2.st_dev &&
      fs2.st_ino == ts2.st_ino)
    return std::unexpected(FileServiceError{std::string(kOntoItselfText)});
  return {};
}

int system_rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

FileResult<> move_path(const std::string& given_from, const std::string& to, const RenameFunction& rename) {
  auto entry = entry_path(given_from);
  if (!entry) return std::unexpected(entry.error());
  const std::string& from = *entry;
  if (auto r = check_not_into_itself(from, to); !r) return r;
  int e = rename ? rename(from, to) : system_rename(from, to);
  if (e == 0) return {};
  // Only a move to another file system needs a copy; any other refusal of the
  // rename stands, so a failed copy can never be followed by a delete.
  if (e != EXDEV) return std::unexpected(os_error(e));
  if (auto r = visit_tree_recursive(from, to); !r) return r;
  return delete_path(from);
}

FileResult<> copy_path(const std::string& from, const std::string& to) {
  if (auto r = check_not_into_itself(from, to); !r) return r;
  return visit_tree_recursive(from, to);
}

std::string resolve_user_folder(uint8_t kind, const EnvLookup& env) {
  if (kind > protocol::kMaxUserFolderKind) kind = 0;
  return platform::user_folder(static_cast<platform::UserFolder>(kind), env);
}

}  // namespace drovane::target
