#pragma once
// Unpacking the update archive (a zip) into the stage folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace drovane::updater {

struct UnpackLimits {
  std::uint64_t max_total_bytes = 1ull << 30;  // unpacked content of all files
  std::uint64_t max_entries = 65'536;
};

// Unpacks every entry of the zip archive at `archive` below `dest` (created
// when missing). Nothing is ever written outside `dest`: an entry with an
// absolute path, a ".." component, a hard link, a device or a FIFO is refused,
// a path never passes through a symbolic link, and a symbolic link may only
// point inside `dest` (relative, its leading ".." not climbing above `dest`,
// no ".." after a name). Permission bits are kept without set-user-ID,
// set-group-ID and sticky bits. An entry given twice is refused. On an error
// what was unpacked so far stays for the caller to remove.
std::expected<void, std::string> unpack_update_archive(const std::filesystem::path& archive,
                                                       const std::filesystem::path& dest,
                                                       const UnpackLimits& limits = {});

// Whether a symbolic link at `link_path` (relative to the root, '/'-separated)
// with this target stays inside the root under the rule above.
bool link_stays_inside(std::string_view link_path, std::string_view target);

}  // namespace drovane::updater
