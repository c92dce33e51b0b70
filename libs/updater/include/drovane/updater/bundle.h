#pragma once
// Application bundles: finding them, their code seal, and the installer's
// receipt.
//
// A bundle is a folder "<Name>.app" holding "Contents/MacOS/<executable>".
// Its seal, "Contents/_CodeSignature/CodeSeal", lists every file and symbolic
// link below "Contents" (paths relative to it) with its SHA-256 or target,
// under the maker's code-signing team identifier. An update replaces the
// whole "Contents" folder, so that folder is what the seal covers. The check is strict and fails closed: a file
// the seal does not list, a listed file that is missing or differs, a link
// that leaves the bundle, any other kind of entry, an unreadable item or
// another team all refuse the bundle.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace drovane::updater {

inline constexpr std::string_view kCodeSigningTeam = "DROVANE0TM";
inline constexpr std::string_view kSealPath = "_CodeSignature/CodeSeal";  // below Contents

// The first entry of `folder`, in listing order, whose extension is "app" and
// whose "Contents/MacOS/<executable>" is a regular file.
std::optional<std::filesystem::path> find_app_bundles(const std::filesystem::path& folder, std::string_view executable);

// Checks a bundle's seal as described above; the error says what failed, in
// Korean, without the bundle's path. verify_contents_seal checks a "Contents"
// folder under any name (one moved next to the live one before a swap).
std::expected<void, std::string> verify_bundle_seal(const std::filesystem::path& bundle, std::string_view executable,
                                                    std::string_view team = kCodeSigningTeam);
std::expected<void, std::string> verify_contents_seal(const std::filesystem::path& contents,
                                                      std::string_view executable,
                                                      std::string_view team = kCodeSigningTeam);

// One line of a seal: a file with its SHA-256 (lower-case hexadecimal) or a
// symbolic link with its target, by its path relative to "Contents".
struct SealEntry {
  bool is_link = false;
  std::string value;
  bool operator==(const SealEntry&) const = default;
};
using SealEntries = std::map<std::string, SealEntry>;

// The seal file's text: "drovane-seal 1", "team <team>", then one line per
// entry, "file\t<sha256>\t<path>" or "link\t<target>\t<path>", each line
// ending in a line feed. parse_bundle_seal refuses another header or team, a
// path that is not plain and relative, a path given twice and a missing last
// line feed; format_bundle_seal writes the lines sorted.
std::expected<SealEntries, std::string> parse_bundle_seal(std::string_view text, std::string_view team);
std::string format_bundle_seal(std::string_view team, const SealEntries& entries);

// Writes the seal of a bundle as it stands (the release tooling's side, and
// the tests'). Symbolic links are recorded with their targets.
std::expected<void, std::string> write_bundle_seal(const std::filesystem::path& bundle, std::string_view team);

// The installer leaves a receipt per package: "<receipts>/<package id>.plist",
// a regular file that names the package identifier. Its presence tells a
// package installation from a copied bundle.
inline constexpr std::string_view kReceiptsDir = "/var/db/receipts";
inline constexpr std::string_view kServicePackageId = "kr.co.quillbex.drovane.host";
bool has_install_receipt(std::string_view package_id,
                         const std::filesystem::path& receipts_dir = std::filesystem::path(kReceiptsDir));

}  // namespace drovane::updater
