#pragma once
// Whole writes on a file descriptor.
#include <cstdint>
#include <span>
#include <string_view>

namespace drovane::base {

// Writes all of `data`, going on after interruptions and short writes. False
// on the first failure, with errno set by it (0 when the write made no progress).
bool write_all(int fd, std::span<const uint8_t> data);
inline bool write_all(int fd, std::string_view data) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace drovane::base
