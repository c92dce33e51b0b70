#pragma once
// The file operations behind the file service's requests. Every function acts
// with the rights of the logged-in user on absolute paths; walks over folder
// trees are iterative so deep trees cannot exhaust the stack.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovane/platform/user_folders.h"
#include "drovane/protocol/file_msg.h"

namespace drovane::target {

// Texts the service produces itself.
inline constexpr std::string_view kNotAbsoluteText = "절대 경로가 아님: {}";
inline constexpr std::string_view kFolderDownloadText = "폴더는 다운로드할 수 없습니다";
inline constexpr std::string_view kBadNameText = "잘못된 이름";
inline constexpr std::string_view kNoParentText = "부모 폴더 없음";
inline constexpr std::string_view kNotFolderText = "폴더가 아닙니다";
inline constexpr std::string_view kDownloadTimeoutText = "download timeout";
inline constexpr std::string_view kSaveFailedText = "저장 실패: {}";
inline constexpr std::string_view kRelayCapText = "[relay_cap] {}";
// An answer the road cannot carry in one message (a folder of very many
// entries to a browser): its size and the road's limit.
inline constexpr std::string_view kAnswerTooLargeText =
    "응답이 너무 커서 보낼 수 없습니다 ({}바이트, 한 메시지 한도 {}바이트)";
// Refusals that keep data safe: a FIFO or device would hang or have side effects
// when read; a folder into itself would copy without end; a file onto itself
// would be truncated before it is read.
inline constexpr std::string_view kNotRegularFileText = "일반 파일이 아닙니다";
inline constexpr std::string_view kIntoItselfText = "폴더를 자기 자신 안으로 옮기거나 복사할 수 없습니다";
inline constexpr std::string_view kOntoItselfText = "파일을 자기 자신 위로 옮기거나 복사할 수 없습니다";
inline constexpr std::string_view kSizeMismatchText = "크기가 맞지 않습니다 (받은 크기 {} / 알린 크기 {})";
// A path ending in "." or ".." names a folder only through another name; acting
// on it would reach what that name stands for, a link's target included.
inline constexpr std::string_view kDotPathText = "'.' 또는 '..'로 끝나는 경로는 쓸 수 없습니다: {}";
// An upload chunk whose index or length cannot belong to the announced file.
inline constexpr std::string_view kBadChunkText = "맞지 않는 조각 (번호 {} / 길이 {})";

struct FileServiceError {
  std::string text;
  bool operator==(const FileServiceError&) const = default;
};

// "No such file or directory (os error 2)".
std::string os_error_text(int error);
FileServiceError os_error(int error);
// "io error: {}" around the error's text.
std::string fmt_file_service_error(const FileServiceError& error);

template <typename T = void>
using FileResult = std::expected<T, FileServiceError>;

// Unicode lower-casing of UTF-8 text.
std::string lower_case(std::string_view text);

// Folders first, then by lower-cased names as UTF-8 bytes.
bool compare_dir_entries(const protocol::ListingEntry& a, const protocol::ListingEntry& b);

// Fails with kNotAbsoluteText unless the path begins with "/".
FileResult<> check_absolute(const std::string& path);
// The parent folder (trailing slashes ignored); nothing for "/".
std::optional<std::string> parent_folder(const std::string& path);

FileResult<std::vector<protocol::ListingEntry>> list_dir(const std::string& path);
// Creates the folder and its missing ancestors (mode 0777 before umask); an
// existing folder is fine, an existing non-folder an error.
FileResult<> create_dir_all(const std::string& path);
// The path an operation on an entry itself must use: repeated and trailing
// slashes and "." components dropped, so that "/x/link/" names the link and
// not the folder behind it. A path whose last component is "." or ".." is
// refused (kDotPathText).
FileResult<std::string> entry_path(const std::string& path);

// Removes a file, a symbolic link (never what it points to) or a whole folder
// tree; the path goes through entry_path first.
FileResult<> delete_path(const std::string& path);
FileResult<> rename_entry(const std::string& path, const std::string& new_name);
FileResult<> make_folder(const std::string& path);

// Copies a file or a folder tree. Only regular files are read; the first
// failure stops the copy (what was copied stays).
FileResult<> visit_tree_recursive(const std::string& from, const std::string& to);

// Refuses a folder into itself (or below itself) and a file onto itself.
FileResult<> check_not_into_itself(const std::string& from, const std::string& to);

// rename(2) in a form tests can replace; returns 0 or an errno value.
using RenameFunction = std::function<int(const std::string& from, const std::string& to)>;
int system_rename(const std::string& from, const std::string& to);

// Rename; across file systems only, copy then delete the source once the copy
// is complete. The source goes through entry_path first, so a link moves as a
// link.
FileResult<> move_path(const std::string& from, const std::string& to, const RenameFunction& rename);
FileResult<> copy_path(const std::string& from, const std::string& to);

// Opens a regular file for reading without blocking on FIFOs or devices.
// Returns the descriptor and its size.
struct OpenedFile {
  int fd = -1;
  uint64_t size = 0;
};
FileResult<OpenedFile> open_regular_file(const std::string& path);

// Standard folders.
using platform::EnvLookup;
// The folder for kind 0 to 6; the home folder when none qualifies; empty
// without HOME.
std::string resolve_user_folder(uint8_t kind, const EnvLookup& env);

}  // namespace drovane::target
