#pragma once
// Small whole-file reads and replacements.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drovane::service {

// Replaces the file through a fresh temporary file in the same folder and a
// rename, so a reader sees the old text or the new one, never a part. The
// error names the file and the system's reason.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text,
                                                       unsigned mode);

// A regular file of at most `limit` bytes, not followed through a link; the
// error is the system's reason, "not a regular file" or "larger than N bytes".
std::expected<std::string, std::string> read_small_file(const std::filesystem::path& path, std::size_t limit = 1 << 20);

}  // namespace drovane::service
