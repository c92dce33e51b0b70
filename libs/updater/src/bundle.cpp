/*
 * Writes and checks a bundle seal, a text file at kSealPath inside a bundle's Contents that lists
 * each regular file's SHA-256 and each symbolic link's target by path relative to Contents, after
 * a format line and a team line. write_bundle_seal walks Contents and renders the entries through
 * format_bundle_seal. verify_contents_seal reads the seal back through parse_bundle_seal, walks
 * Contents again and requires every file and link to match an entry and every entry to be found.
 * It also finds app bundles holding a named executable and checks package install receipts.
 */
#include "drovane/updater/bundle.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "drovane/base/process.h"
#include "drovane/updater/manifest.h"
#include "drovane/updater/unpack.h"

namespace drovane::updater {
namespace fs = std::filesystem;
namespace {

// The exact first line of every seal; parse_bundle_seal refuses any other.
constexpr std::string_view kSealHeader = "drovane-seal 1";
constexpr std::uintmax_t kMaxSealBytes = 16u << 20;

// Refuses tabs and line breaks, which would split a seal line wrongly, as well as empty, "." and
// ".." components: "MacOS/Drovane" passes, while "MacOS//x" and "MacOS/../x" fail.
bool is_plain_relative(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  if (p.find_first_of("\t\n\r") != std::string_view::npos) return false;
  std::size_t i = 0;
  // Running to i == size lets the last component be checked; after it i becomes size + 1 and the
  // loop ends.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = j + 1;
  }
  return true;
}

// lstat refuses a symbolic link or any non-regular file, and an oversized file is refused before
// anything is read.
std::optional<std::string> read_small_file(const fs::path& p, std::uintmax_t cap) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > cap)
    return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// Empty fields are kept, so "a\nb\n" gives {"a", "b", ""}; parse_bundle_seal relies on that empty
// last element to prove the text ended with a newline.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

struct SealItem {
  SealEntry entry;
  bool seen = false;
};

// Each seen flag starts false and is set by the walk in verify_contents_seal, which then reports
// any sealed path left unseen.
std::expected<std::map<std::string, SealItem>, std::string> read_seal(const fs::path& contents, std::string_view team) {
  auto text = read_small_file(contents / kSealPath, kMaxSealBytes);
  if (!text) return std::unexpected(std::string("봉인 파일이 없거나 읽을 수 없음"));
  auto entries = parse_bundle_seal(*text, team);
  if (!entries) return std::unexpected(entries.error());
  std::map<std::string, SealItem> items;
  for (auto& [path, entry] : *entries) items.emplace(path, SealItem{std::move(entry), false});
  return items;
}

}  // namespace

// The text must be the header, a "team <id>" line equal to `team`, and then lines of three
// tab-separated fields (kind, digest or link target, path), ending with a newline. Error line
// numbers are 1-based (i + 1), and a path given twice is refused at its second line.
std::expected<SealEntries, std::string> parse_bundle_seal(std::string_view text, std::string_view team) {
  auto lines = split(text, '\n');
  if (lines.size() < 2 || lines[0] != kSealHeader || !lines.back().empty())
    return std::unexpected(std::string("봉인 형식 오류"));
  lines.pop_back();
  if (lines[1].substr(0, 5) != "team ") return std::unexpected(std::string("봉인 형식 오류"));
  if (std::string_view got = lines[1].substr(5); got != team)
    return std::unexpected(fmt::format("팀 식별자가 다름: {}", got));
  SealEntries entries;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    auto f = split(lines[i], '\t');
    if (f.size() != 3 || (f[0] != "file" && f[0] != "link") || !is_plain_relative(f[2]))
      return std::unexpected(fmt::format("봉인 형식 오류({}번째 줄)", i + 1));
    if (!entries.emplace(std::string(f[2]), SealEntry{f[0] == "link", std::string(f[1])}).second)
      return std::unexpected(fmt::format("봉인 형식 오류({}번째 줄)", i + 1));
  }
  return entries;
}

// The lines are sorted as whole strings, so the output depends only on the entries and not on the
// map's order; parse_bundle_seal accepts any order.
std::string format_bundle_seal(std::string_view team, const SealEntries& entries) {
  std::vector<std::string> lines;
  for (const auto& [path, e] : entries)
    lines.push_back(fmt::format("{}\t{}\t{}", e.is_link ? "link" : "file", e.value, path));
  std::sort(lines.begin(), lines.end());
  std::string text = fmt::format("{}\nteam {}\n", kSealHeader, team);
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Returns the first ".app" entry in directory order whose Contents/MacOS/<executable> is a regular
// file; an error while listing gives nothing.
std::optional<fs::path> find_app_bundles(const fs::path& folder, std::string_view executable) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path p = it->path();
    if (!base::has_app_extension(p)) continue;
    std::error_code sec;
    if (fs::is_regular_file(p / "Contents" / "MacOS" / fs::path(executable), sec)) return p;
  }
  return std::nullopt;
}

// symlink_status makes a bundle that is itself a symbolic link fail as "not a folder".
std::expected<void, std::string> verify_bundle_seal(const fs::path& bundle, std::string_view executable,
                                                    std::string_view team) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(bundle, ec))) return std::unexpected(std::string("묶음이 폴더가 아님"));
  return verify_contents_seal(bundle / "Contents", executable, team);
}

std::expected<void, std::string> verify_contents_seal(const fs::path& contents, std::string_view executable,
                                                      std::string_view team) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(contents, ec)))
    return std::unexpected(std::string("Contents가 폴더가 아님"));
  auto items = read_seal(contents, team);
  if (!items) return std::unexpected(items.error());
  const std::string exe_path = fmt::format("MacOS/{}", executable);
  if (auto it = items->find(exe_path); it == items->end() || it->second.entry.is_link)
    return std::unexpected(fmt::format("실행 파일이 봉인에 없음: {}", exe_path));

  // directory_options::none does not follow links into directories, so a linked folder is checked
  // as a link, never entered.
  fs::recursive_directory_iterator it(contents, fs::directory_options::none, ec);
  if (ec) return std::unexpected(fmt::format("묶음을 읽을 수 없음: {}", ec.message()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("묶음을 읽을 수 없음: {}", ec.message()));
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(contents).generic_string();
    if (rel == kSealPath) continue;
    auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(fmt::format("묶음을 읽을 수 없음: {}", ec.message()));
    // Directories are not sealed; only their contents count.
    if (fs::is_directory(st)) continue;
    auto found = items->find(rel);
    if (fs::is_regular_file(st)) {
      if (found == items->end() || found->second.entry.is_link)
        return std::unexpected(fmt::format("봉인에 없는 파일: {}", rel));
      auto digest = sha256_file_hex(p);
      if (!digest || *digest != found->second.entry.value)
        return std::unexpected(fmt::format("봉인과 내용이 다름: {}", rel));
    } else if (fs::is_symlink(st)) {
      if (found == items->end() || !found->second.entry.is_link)
        return std::unexpected(fmt::format("봉인에 없는 링크: {}", rel));
      const std::string target = fs::read_symlink(p, ec).string();
      if (ec || target != found->second.entry.value) return std::unexpected(fmt::format("봉인과 링크가 다름: {}", rel));
      // rel is relative to Contents, so a link must stay inside Contents, not merely inside the
      // bundle.
      if (!link_stays_inside(rel, target)) return std::unexpected(fmt::format("묶음 밖을 가리키는 링크: {}", rel));
    } else {
      // Devices, FIFOs and sockets are refused outright.
      return std::unexpected(fmt::format("허용되지 않은 항목: {}", rel));
    }
    // found is valid here because both branches return when it is missing.
    found->second.seen = true;
  }
  // Catches sealed files that were deleted or never unpacked.
  for (const auto& [path, item] : *items) {
    if (!item.seen) return std::unexpected(fmt::format("봉인된 파일 없음: {}", path));
  }
  return {};
}

// Only regular files and links are recorded. A read or walk error stops the loop through ec and is
// returned before anything is written.
std::expected<void, std::string> write_bundle_seal(const fs::path& bundle, std::string_view team) {
  const fs::path contents = bundle / "Contents";
  std::error_code ec;
  SealEntries entries;
  fs::recursive_directory_iterator it(contents, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(contents).generic_string();
    if (rel == kSealPath) continue;
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st)) {
      auto digest = sha256_file_hex(p);
      if (!digest) return std::unexpected(fmt::format("{}: 읽을 수 없음", rel));
      entries[rel] = SealEntry{false, *digest};
    } else if (fs::is_symlink(st)) {
      entries[rel] = SealEntry{true, fs::read_symlink(p, ec).string()};
    }
  }
  if (ec) return std::unexpected(ec.message());
  const std::string text = format_bundle_seal(team, entries);
  // The seal's folder is created before the truncating write; the stream state checked after
  // writing covers both the open and the write.
  fs::create_directories((contents / kSealPath).parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::ofstream out(contents / kSealPath, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) return std::unexpected(std::string("봉인을 쓸 수 없음"));
  return {};
}

// The receipt "<package_id>.plist" must be a regular file of at most 64 KiB containing
// "<string><package_id></string>"; this is a substring search, not a plist parse.
bool has_install_receipt(std::string_view package_id, const fs::path& receipts_dir) {
  auto text = read_small_file(receipts_dir / fmt::format("{}.plist", package_id), 1 << 16);
  return text && text->find(fmt::format("<string>{}</string>", package_id)) != std::string::npos;
}

}  // namespace drovane::updater
