/*
 * Resolves the temporary directory from TMPDIR, falling back to /tmp when it is unset or empty.
 * Opens and writes owner-only files that refuse a symbolic link at the final path component.
 */
#include "drovane/base/tmpdir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "drovane/base/fd_io.h"

namespace drovane::base {

std::filesystem::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return std::filesystem::path(t);
  return std::filesystem::path("/tmp");
}

std::filesystem::path temp_file_path(std::string_view file_name) {
  return temp_dir() / std::filesystem::path(file_name);
}

int open_private_file(const std::filesystem::path& path, OpenMode mode) {
  // O_NOFOLLOW makes open fail on a link at the file name; mode 0600 applies only when the file is
  // created, and the umask can still clear bits from it.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  flags |= mode == OpenMode::Append ? O_APPEND : O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_private_file(const std::filesystem::path& path, OpenMode mode, std::string_view data) {
  int fd = open_private_file(path, mode);
  if (fd < 0) return false;
  const bool ok = write_all(fd, data);
  ::close(fd);
  return ok;
}

}  // namespace drovane::base
