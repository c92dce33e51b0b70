#include "drovane/updater/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "drovane/base/text.h"
#include "strict_json.h"

namespace drovane::updater {
namespace {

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
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 signs in one pass, so the tag and the manifest are joined first.
  std::string message;
  message.reserve(kSigningTag.size() + manifest.size());
  message.append(kSigningTag);
  message.append(manifest);
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<FileEntry, std::string> file_entry_from(const json::Node& n) {
  static const std::vector<std::string_view> names = {"name", "size", "sha256"};
  auto fields = json::record_fields(n, "FileEntry", names);
  if (!fields) return std::unexpected(fields.error());
  FileEntry e;
  auto name = json::as_string(*(*fields)[0], "FileEntry", "name");
  if (!name) return std::unexpected(name.error());
  auto size = json::as_u64(*(*fields)[1], "FileEntry", "size");
  if (!size) return std::unexpected(size.error());
  auto sha = json::as_string(*(*fields)[2], "FileEntry", "sha256");
  if (!sha) return std::unexpected(sha.error());
  e.name = std::move(*name);
  e.size = *size;
  e.sha256 = std::move(*sha);
  return e;
}

}  // namespace

std::uint64_t parse_build_stamp(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t build_stamp() { return parse_build_stamp(kBuildStampText); }

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = base::hex_digit_value(hex[2 * i]), lo = base::hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<PublicKey> parse_public_key_hex(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  PublicKey k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::expected<PublicKey, std::string> update_public_key() {
  const char* v = std::getenv(kUpdateKeyEnv);
  if (v == nullptr) return *parse_public_key_hex(kDefaultUpdateKeyHex);
  if (auto k = parse_public_key_hex(v)) return *k;
  return std::unexpected(fmt::format("{} 형식 오류(16진수 64자리여야 함)", kUpdateKeyEnv));
}

const FileEntry* Manifest::find(std::string_view name) const {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::expected<Envelope, std::string> parse_envelope(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  static const std::vector<std::string_view> names = {"manifest", "signature"};
  auto fields = json::record_fields(*root, "Envelope", names);
  if (!fields) return std::unexpected(fields.error());
  auto manifest = json::as_string(*(*fields)[0], "Envelope", "manifest");
  if (!manifest) return std::unexpected(manifest.error());
  auto signature = json::as_string(*(*fields)[1], "Envelope", "signature");
  if (!signature) return std::unexpected(signature.error());
  return Envelope{std::move(*manifest), std::move(*signature)};
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  static const std::vector<std::string_view> names = {"format", "version", "issued", "files"};
  auto fields = json::record_fields(*root, "Manifest", names);
  if (!fields) return std::unexpected(fields.error());
  Manifest m;
  auto format = json::as_u32(*(*fields)[0], "Manifest", "format");
  if (!format) return std::unexpected(format.error());
  auto version = json::as_string(*(*fields)[1], "Manifest", "version");
  if (!version) return std::unexpected(version.error());
  auto issued = json::as_u64(*(*fields)[2], "Manifest", "issued");
  if (!issued) return std::unexpected(issued.error());
  const json::Node& files = *(*fields)[3];
  if (files.kind != json::Node::Kind::Array)
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence (field `files` of struct Manifest)", json::describe(files)));
  for (const auto& item : files.items) {
    auto e = file_entry_from(item);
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
  if (text.size() > kMaxEnvelopeBytes) return std::unexpected(fmt::format("목록이 너무 큼({}바이트)", text.size()));
  auto envelope = parse_envelope(text);
  // Nothing of it is signed yet: what the reader quotes of it (a key, a
  // token) is the server's text.
  if (!envelope) return std::unexpected(fmt::format("목록 형식 오류: {}", base::cut_peer_text(envelope.error())));
  auto signature = decode_hex(envelope->signature);
  if (!signature) return std::unexpected(std::string("서명 형식 오류"));
  if (!verify_ed25519(key, *signature, envelope->manifest)) return std::unexpected(std::string("서명이 맞지 않음"));
  auto manifest = parse_manifest(envelope->manifest);
  if (!manifest) return std::unexpected(fmt::format("목록 내용 오류: {}", manifest.error()));
  if (manifest->format != 1) return std::unexpected(fmt::format("모르는 목록 형식 {}", manifest->format));
  for (const auto& f : manifest->files) {
    if (f.name != kArchiveName && std::find(allowed_names.begin(), allowed_names.end(), f.name) == allowed_names.end())
      return std::unexpected(fmt::format("허용되지 않은 파일: {}", f.name));
  }
  return std::move(*manifest);
}

std::expected<EnvelopeVerdict, std::string> check_update_envelope(std::string_view text,
                                                                  const std::vector<ExecutablePair>& pairs,
                                                                  std::uint64_t stamp, const PublicKey& key) {
  std::vector<std::string> names;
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
    if (!digest || *digest != entry->sha256) all_match = false;
  }
  if (all_match) return EnvelopeUpToDate{};
  if (stamp >= manifest->issued) return EnvelopeInstalledNewer{};
  EnvelopeUpdate update{manifest->version, *archive, {}};
  update.manifest = std::move(*manifest);
  return update;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;  // a folder, for one, cannot be read
    if (n <= 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  return to_hex(md, len);
}

}  // namespace drovane::updater
