#pragma once
#include <filesystem>
#include <string_view>

namespace drovane::base {

// The temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// temp_dir() joined with a bare file name.
std::filesystem::path temp_file_path(std::string_view file_name);

enum class OpenMode { Append, Truncate };

// Opens (creating when missing) a file for writing with O_NOFOLLOW|O_CLOEXEC and
// mode 0600, so a planted symbolic link at a well-known name is never followed.
// Returns the descriptor or -1.
int open_private_file(const std::filesystem::path& path, OpenMode mode);

// Writes all of `data` to the file (one write-all), ignoring every failure.
// Returns false when the file could not be opened or fully written.
bool write_private_file(const std::filesystem::path& path, OpenMode mode, std::string_view data);

}  // namespace drovane::base
