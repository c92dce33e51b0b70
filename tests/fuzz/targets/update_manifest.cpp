// The signed update envelope ("update-mac.json") as the update server, or
// anyone on the way, may send it. The bytes are read as they come, and again
// taken as a manifest the maker signed, so that the reader behind the
// signature is reached as well. What reads back writes back to the same
// record; a signature over other bytes never holds.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drovane/updater/manifest.h"
#include "fuzz_check.h"
#include "update_signing.h"

using namespace drovane::updater;

namespace {

const fuzz::UpdateSigner& signer() {
  static const fuzz::UpdateSigner s;
  return s;
}
const std::vector<std::string> kAllowed = {std::string(kTargetExecutable), std::string(kServiceExecutable)};

bool names_allowed(const Manifest& m) {
  for (const auto& f : m.files)
    if (f.name != kArchiveName && f.name != kTargetExecutable && f.name != kServiceExecutable) return false;
  return true;
}

std::string write_manifest(const Manifest& m) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : m.files) files.push_back({{"name", f.name}, {"size", f.size}, {"sha256", f.sha256}});
  return nlohmann::json{{"format", m.format}, {"version", m.version}, {"issued", m.issued}, {"files", files}}.dump();
}

void check_round_trip(const Manifest& m) {
  const auto back = parse_manifest(write_manifest(m));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->format == m.format && back->version == m.version && back->issued == m.issued);
  FUZZ_CHECK(back->files.size() == m.files.size());
  for (std::size_t i = 0; i < m.files.size(); ++i)
    FUZZ_CHECK(back->files[i].name == m.files[i].name && back->files[i].size == m.files[i].size &&
               back->files[i].sha256 == m.files[i].sha256);
}

std::string envelope_of(std::string_view manifest, const std::string& signature) {
  return nlohmann::json{{"manifest", std::string(manifest)}, {"signature", signature}}.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const PublicKey& key = signer().public_key();

  if (auto got = read_signed_manifest(text, key, kAllowed)) {
    FUZZ_CHECK(text.size() <= kMaxEnvelopeBytes);
    FUZZ_CHECK(got->format == 1 && names_allowed(*got));
    check_round_trip(*got);
  }

  // Escaped, a manifest of 8 KiB stays within the envelope's 64 KiB.
  if (text.size() > 8192) return 0;
  std::string envelope;
  try {
    envelope = envelope_of(text, signer().sign_hex(text));
  } catch (const nlohmann::json::exception&) {
    return 0;  // not UTF-8: no JSON writer carries it as a string
  }
  const auto signed_read = read_signed_manifest(envelope, key, kAllowed);
  const auto plain = parse_manifest(text);
  if (!plain) {
    FUZZ_CHECK(!signed_read && signed_read.error() == "목록 내용 오류: " + plain.error());
  } else {
    FUZZ_CHECK(signed_read.has_value() == (plain->format == 1 && names_allowed(*plain)));
    check_round_trip(*plain);
  }
  // One blank added after signing.
  const std::string longer = std::string(text) + " ";
  const auto tampered = read_signed_manifest(envelope_of(longer, signer().sign_hex(text)), key, kAllowed);
  FUZZ_CHECK(!tampered && tampered.error() == "서명이 맞지 않음");
  return 0;
}
