/*
 * Checks and reads a signed update manifest and decides whether an update is due.
 * read_signed_manifest bounds the input size and parses the envelope JSON into manifest text and a
 * hex signature. It then verifies an Ed25519 signature over a signing tag plus that exact manifest
 * text, parses the manifest, and checks its format and file names. check_update_envelope compares
 * SHA-256 digests of local executables with the manifest and returns up-to-date, installed-newer
 * or an update carrying the archive entry. The JSON goes through a strict reader, and small record
 * helpers turn nodes into fields with messages naming the struct and field. Hex decoding,
 * build-stamp parsing and public-key loading support these steps.
 */
#include "drovane/updater/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "drovane/base/text.h"
#include "drovane/json/reader.h"

namespace drovane::updater {
namespace {

// Two lower-case digits per byte, high nibble first: 0x3f becomes "3f".
std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 0x0f];
  }
  return s;
}

bool verify_ed25519(const PublicKey& key, std::span<const std::uint8_t> signature, std::string_view manifest) {
  // Ed25519 signatures are always 64 bytes; any other length is refused before any key work.
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest argument is null and verification is one-shot.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 signs in one pass, so the tag and the manifest are joined first.
  std::string message;
  message.reserve(kSigningTag.size() + manifest.size());
  message.append(kSigningTag);
  message.append(manifest);
  // Only a return of 1 is success; 0 (mismatch) and negative values (errors) both give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The envelope comes from the network: it is read by the strict JSON reader,
// which refuses a repeated key and deep nesting. The manifest inside it is
// read the same way once its signature holds.
constexpr json::Limits kLimits{.max_depth = 32, .skip_byte_order_mark = true};

using Node = json::Value;

std::expected<Node, std::string> parse(std::string_view text) {
  auto read = json::read(text, kLimits);
  if (!read) {
    const json::Fault& f = read.error();
    // The library's own text is preferred when present; otherwise the fault is described.
    return std::unexpected(f.library_text.empty() ? json::describe(f) : f.library_text);
  }
  return std::move(*read);
}

// "a string", "an integer `-3`", ... as the record readers' messages use it.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_value);
    case Node::Kind::Negative:
      return fmt::format("integer `{}`", n.negative_value);
    // Big integers and fractions are both shown with their source text.
    case Node::Kind::BigInteger:
    case Node::Kind::Fraction:
      return fmt::format("floating point `{}`", n.text);
    case Node::Kind::String:
      return "a string";
    case Node::Kind::Array:
      return "an array";
    case Node::Kind::Object:
      return "an object";
  }
  // Reached only for a kind outside the listed ones.
  return "a value";
}

std::string where(std::string_view record, std::string_view field) {
  return fmt::format("field `{}` of struct {}", field, record);
}

// Reads an object or array as a record with these field names, in this order.
// The result holds one node per field; unknown object keys are ignored.
std::expected<std::vector<const Node*>, std::string> record_fields(const Node& n, std::string_view record,
                                                                   const std::vector<std::string_view>& names) {
  // Slots start null so that an absent field can be found afterwards.
  std::vector<const Node*> out(names.size(), nullptr);
  if (n.kind == Node::Kind::Array) {
    // The array form is positional: for FileEntry, ["a", 5, "h"] gives name "a", size 5, sha256
    // "h"; a 2-element array is refused.
    if (n.items.size() != names.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(), record, names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &n.items[i];
    return out;
  }
  if (n.kind != Node::Kind::Object)
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", describe(n), record));
  for (const auto& m : n.members) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Each key is compared with every field name, so the order of keys in the object does not
      // matter.
      if (m.key == names[i]) out[i] = &m.value;  // repeated keys never reach here
    }
  }
  // The first missing field in names order is the one reported.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!out[i]) return std::unexpected(fmt::format("missing field `{}` in struct {}", names[i], record));
  }
  return out;
}

std::expected<std::string, std::string> as_string(const Node& n, std::string_view record, std::string_view field) {
  if (n.kind != Node::Kind::String)
    return std::unexpected(fmt::format("invalid type: {}, expected a string ({})", describe(n), where(record, field)));
  return n.text;
}

// A negative integer is an invalid value; every other non-unsigned kind, fractions and big
// integers included, is an invalid type.
std::expected<std::uint64_t, std::string> as_u64(const Node& n, std::string_view record, std::string_view field) {
  if (n.kind == Node::Kind::Unsigned) return n.unsigned_value;
  if (n.kind == Node::Kind::Negative)
    return std::unexpected(fmt::format("invalid value: {}, expected u64 ({})", describe(n), where(record, field)));
  return std::unexpected(fmt::format("invalid type: {}, expected u64 ({})", describe(n), where(record, field)));
}

std::expected<std::uint32_t, std::string> as_u32(const Node& n, std::string_view record, std::string_view field) {
  // The range check comes before the cast, so 4294967296 is refused rather than truncated to 0.
  if (n.kind == Node::Kind::Unsigned && n.unsigned_value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fmt::format("invalid value: {}, expected u32 ({})", describe(n), where(record, field)));
  if (n.kind == Node::Kind::Unsigned) return static_cast<std::uint32_t>(n.unsigned_value);
  if (n.kind == Node::Kind::Negative)
    return std::unexpected(fmt::format("invalid value: {}, expected u32 ({})", describe(n), where(record, field)));
  return std::unexpected(fmt::format("invalid type: {}, expected u32 ({})", describe(n), where(record, field)));
}

// Fields are checked in order and the first failure is returned; the entry is filled only when all
// three pass.
std::expected<FileEntry, std::string> file_entry_from(const Node& n) {
  static const std::vector<std::string_view> names = {"name", "size", "sha256"};
  auto fields = record_fields(n, "FileEntry", names);
  if (!fields) return std::unexpected(fields.error());
  FileEntry e;
  auto name = as_string(*(*fields)[0], "FileEntry", "name");
  if (!name) return std::unexpected(name.error());
  auto size = as_u64(*(*fields)[1], "FileEntry", "size");
  if (!size) return std::unexpected(size.error());
  auto sha = as_string(*(*fields)[2], "FileEntry", "sha256");
  if (!sha) return std::unexpected(sha.error());
  e.name = std::move(*name);
  e.size = *size;
  e.sha256 = std::move(*sha);
  return e;
}

}  // namespace

std::uint64_t parse_build_stamp(std::string_view text) {
  // Only ASCII digits are accepted, with no sign or spaces; otherwise the stamp is 0.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses when v * 10 + d would exceed the maximum: "18446744073709551615" parses, while
    // "18446744073709551616" returns 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// An unparsable built-in stamp text gives 0.
std::uint64_t build_stamp() { return parse_build_stamp(kBuildStampText); }

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
  // An odd length is refused.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = base::hex_digit_value(hex[2 * i]), lo = base::hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a7" becomes 0xa7.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<PublicKey> parse_public_key_hex(std::string_view hex) {
  auto bytes = decode_hex(hex);
  // Exactly 32 bytes, that is 64 hex digits, form a key.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::expected<PublicKey, std::string> update_public_key() {
  const char* v = std::getenv(kUpdateKeyEnv);
  // When the variable is unset the built-in key is used; when it is set but malformed, an error is
  // returned instead of falling back.
  if (v == nullptr) return *parse_public_key_hex(kDefaultUpdateKeyHex);
  if (auto k = parse_public_key_hex(v)) return *k;
  return std::unexpected(fmt::format("{} 형식 오류(16진수 64자리여야 함)", kUpdateKeyEnv));
}

// Linear search; with repeated names the first entry is returned.
const FileEntry* Manifest::find(std::string_view name) const {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::expected<Envelope, std::string> parse_envelope(std::string_view text) {
  auto root = parse(text);
  if (!root) return std::unexpected(root.error());
  static const std::vector<std::string_view> names = {"manifest", "signature"};
  auto fields = record_fields(*root, "Envelope", names);
  if (!fields) return std::unexpected(fields.error());
  auto manifest = as_string(*(*fields)[0], "Envelope", "manifest");
  if (!manifest) return std::unexpected(manifest.error());
  auto signature = as_string(*(*fields)[1], "Envelope", "signature");
  if (!signature) return std::unexpected(signature.error());
  // Both fields must be strings; other keys are ignored.
  return Envelope{std::move(*manifest), std::move(*signature)};
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto root = parse(text);
  if (!root) return std::unexpected(root.error());
  static const std::vector<std::string_view> names = {"format", "version", "issued", "files"};
  auto fields = record_fields(*root, "Manifest", names);
  if (!fields) return std::unexpected(fields.error());
  Manifest m;
  auto format = as_u32(*(*fields)[0], "Manifest", "format");
  if (!format) return std::unexpected(format.error());
  auto version = as_string(*(*fields)[1], "Manifest", "version");
  if (!version) return std::unexpected(version.error());
  auto issued = as_u64(*(*fields)[2], "Manifest", "issued");
  if (!issued) return std::unexpected(issued.error());
  // files must be an array whose items are each an object or a 3-element array.
  const Node& files = *(*fields)[3];
  if (files.kind != Node::Kind::Array)
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence (field `files` of struct Manifest)", describe(files)));
  for (const auto& item : files.items) {
    auto e = file_entry_from(item);
    // One bad entry fails the whole manifest.
    if (!e) return std::unexpected(e.error());
    m.files.push_back(std::move(*e));
  }
  m.format = *format;
  m.version = std::move(*version);
  m.issued = *issued;
  return m;
}

std::expected<Manifest, std::string> read_signed_manifest(std::string_view text, const PublicKey& key,
                                                          const std::vector<std::string>& allowed_names) {
  // The size check comes first, so oversized text is never parsed.
  if (text.size() > kMaxEnvelopeBytes) return std::unexpected(fmt::format("목록이 너무 큼({}바이트)", text.size()));
  auto envelope = parse_envelope(text);
  // Nothing of it is signed yet: what the reader quotes of it (a key, a
  // token) is the server's text.
  if (!envelope) return std::unexpected(fmt::format("목록 형식 오류: {}", base::cut_peer_text(envelope.error())));
  auto signature = decode_hex(envelope->signature);
  if (!signature) return std::unexpected(std::string("서명 형식 오류"));
  // The signature covers the manifest string exactly as it stands in the envelope, and only text
  // that passes is parsed below.
  if (!verify_ed25519(key, *signature, envelope->manifest)) return std::unexpected(std::string("서명이 맞지 않음"));
  auto manifest = parse_manifest(envelope->manifest);
  if (!manifest) return std::unexpected(fmt::format("목록 내용 오류: {}", manifest.error()));
  // Only format 1 is accepted.
  if (manifest->format != 1) return std::unexpected(fmt::format("모르는 목록 형식 {}", manifest->format));
  for (const auto& f : manifest->files) {
    // The archive name is always allowed; any other name must be one the caller listed, or the
    // whole manifest is refused.
    if (f.name != kArchiveName && std::find(allowed_names.begin(), allowed_names.end(), f.name) == allowed_names.end())
      return std::unexpected(fmt::format("허용되지 않은 파일: {}", f.name));
  }
  return std::move(*manifest);
}

std::expected<EnvelopeVerdict, std::string> check_update_envelope(std::string_view text,
                                                                  const std::vector<ExecutablePair>& pairs,
                                                                  std::uint64_t stamp, const PublicKey& key) {
  std::vector<std::string> names;
  // The allowed names are the first members of the pairs.
  for (const auto& p : pairs) names.push_back(p.first);
  auto manifest = read_signed_manifest(text, key, names);
  if (!manifest) return std::unexpected(manifest.error());
  const FileEntry* archive = manifest->find(kArchiveName);
  if (!archive) return std::unexpected(fmt::format("목록에 {} 없음", kArchiveName));
  bool all_match = true;
  for (const auto& [name, path] : pairs) {
    const FileEntry* entry = manifest->find(name);
    if (!entry) return std::unexpected(fmt::format("목록에 지문 {} 없음", name));
    // Exact comparison: the manifest writes lower-case digits, so an
    // upper-case digest never matches.
    auto digest = sha256_file_hex(path);
    // A file that cannot be hashed counts as a mismatch.
    if (!digest || *digest != entry->sha256) all_match = false;
  }
  // Matching digests win over the stamp; otherwise, with stamp 500, issued 500 means
  // installed-newer and issued 501 means an update.
  if (all_match) return EnvelopeUpToDate{};
  if (stamp >= manifest->issued) return EnvelopeInstalledNewer{};
  // The archive entry is copied here before the manifest is moved, because archive points into the
  // manifest's files.
  EnvelopeUpdate update{manifest->version, *archive, {}};
  update.manifest = std::move(*manifest);
  return update;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot digest; SHA-256 gives 32 bytes, so 64 hex digits.
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(md, len);
}

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buf(1 << 16);
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // An interrupted read is retried, a failed one ends with no digest, and 0 bytes marks the end
    // of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;  // a folder, for one, cannot be read
    if (n <= 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest is produced only when every read succeeded; an empty file gives the digest of empty
  // input.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  return to_hex(md, len);
}

}  // namespace drovane::updater
