#pragma once
// The update-signing key of the fuzz targets and their seeds: a fixed Ed25519
// key, so that the seeds' signatures hold in the target, and the target can
// sign what it is given to reach the manifest reader behind the signature.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "drovane/updater/manifest.h"

namespace fuzz {

inline constexpr std::array<std::uint8_t, 32> kUpdateSeed = {
    0x5e, 0x1a, 0x22, 0x93, 0x0c, 0x7b, 0xd4, 0x61, 0x08, 0x4f, 0xa9, 0x33, 0xe2, 0x17, 0x6d, 0xb0,
    0x91, 0x2c, 0x45, 0xfe, 0x3a, 0x88, 0x06, 0xcd, 0x72, 0x19, 0xe8, 0x54, 0xab, 0x0f, 0x63, 0xd7};

class UpdateSigner {
 public:
  UpdateSigner()
      : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kUpdateSeed.data(), kUpdateSeed.size()),
             EVP_PKEY_free) {
    std::size_t n = public_.size();
    EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &n);
  }
  const drovane::updater::PublicKey& public_key() const { return public_; }
  // Lower-case hexadecimal signature over the signing tag and the manifest.
  std::string sign_hex(std::string_view manifest) const {
    std::string message(drovane::updater::kSigningTag);
    message.append(manifest);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, 64> sig{};
    std::size_t len = sig.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < len; ++i) {
      hex += digits[sig[i] >> 4];
      hex += digits[sig[i] & 15];
    }
    return hex;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  drovane::updater::PublicKey public_{};
};

}  // namespace fuzz
