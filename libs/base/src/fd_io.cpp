/*
 * Writes a whole buffer to a descriptor, resuming after partial writes and retrying on EINTR.
 */
#include "drovane/base/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace drovane::base {

bool write_all(int fd, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write reports failure with errno cleared, unlike a real error.
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace drovane::base
