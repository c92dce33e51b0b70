#include "state/stored_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "drovane/base/fd_io.h"
#include "drovane/base/process.h"
#include "drovane/base/text.h"
#include "drovane/base/unique_fd.h"
#include "drovane/base/utf8.h"

namespace drovane::service {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCredsName = "creds.bin";
constexpr std::string_view kDeviceIdName = "device_id.txt";
constexpr const char* kSubFolders[] = {"Library", "Application Support", "Drovane", "service"};

std::error_code last_error() { return {errno, std::generic_category()}; }

template <class F>
int retry_eintr(F&& f) {
  int r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Where the data folder hangs from. Without HOME it hangs from /tmp, where
// anyone can create "/tmp/Library" first: there every folder below /tmp is
// opened without following links and must belong to this user.
struct DataRoot {
  fs::path base;
  bool shared = false;
};

DataRoot data_root() {
  if (auto home = base::home_dir()) return {*home, false};
  return {fs::path("/tmp"), true};
}

// Opens the data folder, creating the missing folders when `create`.
std::expected<base::UniqueFd, std::error_code> open_data_dir(bool create) {
  const DataRoot root = data_root();
  base::UniqueFd dir(retry_eintr([&] { return ::open(root.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir.get() < 0) return std::unexpected(last_error());
  for (const char* name : kSubFolders) {
    if (create && ::mkdirat(dir.get(), name, root.shared ? 0700 : 0777) != 0 && errno != EEXIST)
      return std::unexpected(last_error());
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root.shared ? O_NOFOLLOW : 0);
    base::UniqueFd next(retry_eintr([&] { return ::openat(dir.get(), name, flags); }));
    if (next.get() < 0) return std::unexpected(last_error());
    if (root.shared) {
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return std::unexpected(last_error());
      if (st.st_uid != ::geteuid()) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    dir = std::move(next);
  }
  return dir;
}

std::atomic<std::uint64_t> g_temp_counter{0};

constexpr std::string_view kTempSuffix = ".tmp";

std::string temp_prefix(std::string_view name) { return fmt::format(".{}.", name); }

// The same file on both sides: the name still leads to the open file.
bool still_named(int dirfd, const char* name, int fd) {
  struct stat by_fd {
  }, by_name{};
  if (::fstat(fd, &by_fd) != 0 || by_fd.st_nlink == 0) return false;
  if (::fstatat(dirfd, name, &by_name, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// Half-written copies ("."+name+".<pid>-<n>.tmp") left by a process that was
// killed mid-save. A writer holds an flock on its copy until the copy has
// been renamed into place, and the kernel drops it with the writer, so a copy
// whose lock can be taken has no writer left. (A process id would not do: a
// killed writer's id soon belongs to another process.) The lock is kept while
// the copy is removed, so a writer never loses a copy it is still writing.
void remove_stale_temps(int dirfd, std::string_view name) {
  // An open of its own, not a duplicate: a duplicate shares the position in
  // the folder, which the sweep of the file saved before has left at the end.
  const int own = retry_eintr([&] { return ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (own < 0) return;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return;
  }
  const std::string prefix = temp_prefix(name);
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n.size() > prefix.size() + kTempSuffix.size() && n.starts_with(prefix) && n.ends_with(kTempSuffix))
      candidates.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& c : candidates) {
    base::UniqueFd fd(
        retry_eintr([&] { return ::openat(dirfd, c.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (fd.get() < 0) continue;
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) continue;  // being written
    if (still_named(dirfd, c.c_str(), fd.get())) ::unlinkat(dirfd, c.c_str(), 0);
  }
}

// Creates a fresh temporary copy for `name` and takes its lock (see
// remove_stale_temps); `tmp` gets its name.
std::expected<base::UniqueFd, std::error_code> create_locked_temp(int dirfd, std::string_view name, std::string& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = fmt::format("{}{}-{}{}", temp_prefix(name), ::getpid(), g_temp_counter.fetch_add(1), kTempSuffix);
    base::UniqueFd fd(retry_eintr(
        [&] { return ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_error());
    }
    // Between the creation and the lock another process's sweep may have
    // locked the copy, to remove it; a sweep stopped there (a debugger, a
    // frozen cgroup) would hold a save that waited for the lock for as long
    // as it stays stopped. The copy is left to that sweep and another one is
    // made. (A file system without locks has no sweep either: it takes none.)
    if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0 && errno == EWOULDBLOCK) continue;
    // A sweep may have taken the copy between its creation and the lock.
    if (still_named(dirfd, tmp.c_str(), fd.get())) return fd;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<void, std::error_code> write_private_file_at(int dirfd, std::string_view name, std::string_view bytes) {
  (void)::fchmod(dirfd, 0700);
  remove_stale_temps(dirfd, name);
  std::string tmp;
  auto created = create_locked_temp(dirfd, name, tmp);
  if (!created) return std::unexpected(created.error());
  base::UniqueFd fd = std::move(*created);
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return std::unexpected(ec);
  };
  // The mode is set explicitly: a restrictive umask must not matter either way.
  if (::fchmod(fd.get(), 0600) != 0) return fail(last_error());
  if (!base::write_all(fd.get(), bytes)) return fail(errno ? last_error() : std::make_error_code(std::errc::io_error));
  if (retry_eintr([&] { return ::fsync(fd.get()); }) != 0) return fail(last_error());
  // The lock belongs to the open file, not to this descriptor: a second
  // descriptor keeps it until the rename is done, while the first is closed
  // here because close can report a late write failure (network file systems).
  base::UniqueFd hold(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (hold.get() < 0) return fail(last_error());
  if (::close(fd.release()) != 0 && errno != EINTR) return fail(last_error());
  if (::renameat(dirfd, tmp.c_str(), dirfd, std::string(name).c_str()) != 0) return fail(last_error());
  // The rename itself reaches the disk with the folder.
  (void)retry_eintr([&] { return ::fsync(dirfd); });
  return {};
}

// Reads a whole file of the data folder; ENOENT comes back as the error.
std::expected<std::string, std::error_code> read_data_file(std::string_view name) {
  auto dir = open_data_dir(false);
  if (!dir) return std::unexpected(dir.error());
  const int flags = O_RDONLY | O_CLOEXEC | (data_root().shared ? O_NOFOLLOW : 0);
  const std::string n(name);
  base::UniqueFd fd(retry_eintr([&] { return ::openat(dir->get(), n.c_str(), flags); }));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(last_error());
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// A control character (C0, DEL or C1) anywhere in the text.
bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<std::string> field_fault(const Creds& c) {
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"login_id", &c.login_id},   {"password", &c.password}, {"alias", &c.alias},
      {"device_id", &c.device_id}, {"gate", &c.gate},         {"device_token", &c.device_token}};
  for (const auto& [name, value] : fields) {
    if (base::utf8_error(*value)) return fmt::format("{} 값이 UTF-8이 아님", name);
    if (has_control_character(*value)) return fmt::format("{} 값에 제어 문자가 있음", name);
  }
  return std::nullopt;
}

}  // namespace

fs::path service_data_dir() {
  fs::path p = data_root().base;
  for (const char* name : kSubFolders) p /= name;
  return p;
}

fs::path creds_path() { return service_data_dir() / kCredsName; }
fs::path device_id_path() { return service_data_dir() / kDeviceIdName; }

std::string format_creds(const Creds& c) {
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", c.login_id, c.password, c.alias, c.device_id, c.gate, c.device_token);
}

std::optional<Creds> parse_creds(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    pieces.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (pieces.size() < 4) return std::nullopt;
  Creds c;
  c.login_id = pieces[0];
  c.password = pieces[1];
  c.alias = pieces[2];
  c.device_id = pieces[3];
  if (pieces.size() > 4) c.gate = pieces[4];
  if (pieces.size() > 5) c.device_token = pieces[5];
  return c;
}

std::expected<std::optional<Creds>, std::string> load_creds() {
  auto text = read_data_file(kCredsName);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<Creds>{};
    return std::unexpected(fmt::format("자격 읽기 실패: {}", text.error().message()));
  }
  if (auto bad = base::utf8_error(*text)) return std::unexpected(fmt::format("자격 디코드 실패: {}", *bad));
  return parse_creds(*text);
}

std::expected<void, std::string> save_creds(const Creds& c) {
  if (auto fault = field_fault(c)) return std::unexpected(fmt::format("자격 저장 실패: {}", *fault));
  auto dir = open_data_dir(true);
  if (!dir) return std::unexpected(fmt::format("디렉터리 생성 실패: {}", dir.error().message()));
  if (auto w = write_private_file_at(dir->get(), kCredsName, format_creds(c)); !w)
    return std::unexpected(fmt::format("자격 저장 실패: {}", w.error().message()));
  if (auto w = write_private_file_at(dir->get(), kDeviceIdName, c.device_id); !w)
    return std::unexpected(fmt::format("device_id 저장 실패: {}", w.error().message()));
  return {};
}

void delete_creds() {
  auto dir = open_data_dir(false);
  if (!dir) return;
  ::unlinkat(dir->get(), std::string(kCredsName).c_str(), 0);
  remove_stale_temps(dir->get(), kCredsName);
}

std::expected<void, std::error_code> write_private_file(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  base::UniqueFd dir(retry_eintr([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir.get() < 0) return std::unexpected(last_error());
  return write_private_file_at(dir.get(), path.filename().native(), bytes);
}

std::string make_device_id(std::uint64_t t, std::uint64_t p, std::uint64_t n) {
  const std::uint64_t a = (p * 0x9E3779B97F4A7C15ull) ^ t;
  const std::uint64_t rot = (t >> 32) | (t << 32);
  const std::uint64_t b = (n * 0x2545F4914F6CDD1Dull) ^ rot ^ p;
  return fmt::format("{:016x}{:016x}", a, b);
}

std::string choose_device_id() {
  if (auto text = read_data_file(kDeviceIdName)) {
    std::string id = base::trim_white_space(*text);
    if (!id.empty() && !base::utf8_error(id)) return id;
  }
  if (auto creds = load_creds(); creds && *creds && !(*creds)->device_id.empty()) return (*creds)->device_id;
  static std::atomic<std::uint64_t> counter{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t t =
      since.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return make_device_id(t, static_cast<std::uint64_t>(::getpid()), counter.fetch_add(1));
}

}  // namespace drovane::service
