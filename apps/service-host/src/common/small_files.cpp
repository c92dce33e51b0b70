/*
 * Writes a whole file by creating a uniquely named temporary beside it and renaming it over the
 * target. Reads a small regular file after checking its type and size.
 */
#include "common/small_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "drovane/base/fd_io.h"
#include "drovane/base/unique_fd.h"

namespace drovane::service {
namespace fs = std::filesystem;

namespace {
std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }
}  // namespace

std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view text, unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary sits in the target's folder, so the rename stays on one file system; a
  // per-thread random 64-bit suffix keeps names apart.
  const fs::path tmp = path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().string(), rng());
  // O_EXCL and O_NOFOLLOW make open fail rather than reuse an existing file or follow a link at
  // that name.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(fmt::format("{}: {}", tmp.string(), os_error(errno)));
  // fchmod sets `mode` exactly, since the mode given to open is reduced by the umask.
  const bool written = base::write_all(fd.get(), text) && ::fchmod(fd.get(), mode) == 0;
  // errno is saved before close can overwrite it.
  const int e = errno;
  fd.reset();
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = written ? errno : e;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{}: {}", path.string(), os_error(err)));
  }
  return {};
}

std::expected<std::string, std::string> read_small_file(const fs::path& path, std::size_t limit) {
  const auto too_large = [&] { return std::unexpected(fmt::format("larger than {} bytes", limit)); };
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then
  // refuses it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    // The size is checked again while reading, since the file may have grown after fstat.
    if (text.size() > limit) return too_large();
  }
}

}  // namespace drovane::service
