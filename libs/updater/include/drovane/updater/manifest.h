#pragma once
// The signed update envelope and the manifest inside it.
//
// "update-mac.json" is an object {manifest, signature}: the manifest is JSON
// text carried as a string, so the Ed25519 signature covers its exact bytes.
// Everything here works on bytes in memory; only check_update_envelope reads
// the executables it compares.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace drovane::updater {

inline constexpr std::size_t kMaxEnvelopeBytes = 65'536;
inline constexpr std::uint64_t kMaxArchiveBytes = 134'217'728;  // 128 MiB

inline constexpr std::string_view kEnvelopeName = "update-mac.json";
inline constexpr std::string_view kArchiveName = "Drovane-mac-update.zip";
inline constexpr std::string_view kTargetExecutable = "Drovane";
inline constexpr std::string_view kServiceExecutable = "drovane-service";

// Prepended to the manifest bytes before signing and verifying: names the
// update format and its version.
inline constexpr std::string_view kSigningTag = "drovane-update-v1\n";
static_assert(kSigningTag.size() == 18);

// When this build was made (Unix seconds); a manifest issued no later than
// this describes an older build than the one installed.
inline constexpr std::string_view kBuildStampText = "1796043517";
// The stamp as a number; a text that is not all digits reads as 0.
std::uint64_t build_stamp();
std::uint64_t parse_build_stamp(std::string_view text);

using PublicKey = std::array<std::uint8_t, 32>;

// The update-signing key: the maker's public key unless DROVANE_UPDATE_KEY
// (64 hexadecimal digits) replaces it, so self-hosted update servers and tests
// sign with their own. A value that is not 64 hexadecimal digits is an error
// (nothing can then be verified) rather than a silent fall-back.
inline constexpr const char* kUpdateKeyEnv = "DROVANE_UPDATE_KEY";
inline constexpr std::string_view kDefaultUpdateKeyHex =
    "e649f0dcd5673562e97e90e0b15d1b9a6bdd44c9cc68b8f49ba21b2b317b87c1";
std::expected<PublicKey, std::string> update_public_key();
std::optional<PublicKey> parse_public_key_hex(std::string_view hex);

struct FileEntry {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string version;
  std::uint64_t issued = 0;
  std::vector<FileEntry> files;

  // The first entry with exactly this name.
  const FileEntry* find(std::string_view name) const;
};

struct Envelope {
  std::string manifest;
  std::string signature;
};

// The JSON records: an object with these keys (unknown keys ignored, a key
// given twice refused) or an array of the values in key order. Errors are the
// reader's own words, naming "struct Envelope", "struct Manifest" or
// "struct FileEntry".
std::expected<Envelope, std::string> parse_envelope(std::string_view text);
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// Hexadecimal in either letter case; nothing for an odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex);

// Checks one envelope up to the file names: size, envelope record, signature
// over the signing tag and the manifest bytes, manifest record, format, and
// that every listed name is the archive's or one of `allowed_names`. Pure: the
// reader a fuzzer drives. Errors are the ready-to-show Korean sentences.
std::expected<Manifest, std::string> read_signed_manifest(std::string_view text, const PublicKey& key,
                                                          const std::vector<std::string>& allowed_names);

// (name, path) of an executable the manifest lists.
using ExecutablePair = std::pair<std::string, std::filesystem::path>;

struct EnvelopeUpToDate {};
struct EnvelopeInstalledNewer {};
struct EnvelopeUpdate {
  std::string version;
  FileEntry archive;
  Manifest manifest;
};
using EnvelopeVerdict = std::variant<EnvelopeUpToDate, EnvelopeInstalledNewer, EnvelopeUpdate>;

// The whole envelope check: read_signed_manifest with the pairs' names, the
// archive entry, then every pair's file against its listed SHA-256.
std::expected<EnvelopeVerdict, std::string> check_update_envelope(std::string_view text,
                                                                  const std::vector<ExecutablePair>& pairs,
                                                                  std::uint64_t build_stamp, const PublicKey& key);

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);
// Of a file's content; nothing when it cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace drovane::updater
