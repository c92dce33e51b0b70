/*
 * Computes the clipboard's content hashes: FNV-1a 64 for images and, through Fnv1a64, for file
 * offers, and SipHash through OpenSSL's EVP_MAC interface for pasteboard file lists. Every integer
 * is fed as little-endian bytes so that both sides produce the same value byte for byte.
 */
#include "clip/clip_hash.h"

#include <memory>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace drovane::target {

void Fnv1a64::update(std::span<const uint8_t> bytes) {
  // Works on a local copy and stores it once at the end; each byte is XORed in before the
  // multiply, which is the FNV-1a order.
  uint64_t h = h_;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  h_ = h;
}

void Fnv1a64::update(std::string_view text) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void Fnv1a64::update_u64_le(uint64_t v) {
  uint8_t b[8];
  // Byte i takes bits 8i to 8i+7. For example, 0x0102 is fed as 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  update(b);
}

uint64_t hash_clip_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
  Fnv1a64 h;
  h.update_u64_le(width);
  h.update_u64_le(height);
  h.update(rgba);
  return h.finish();
}

uint64_t siphash64(unsigned c_rounds, unsigned d_rounds, std::span<const uint8_t, 16> key,
                   std::span<const uint8_t> data) {
  // Each call fetches the MAC and builds a new context. The unique_ptr deleters free both on every
  // exit, including the throws below.
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free);
  if (!mac) throw std::runtime_error("SIPHASH unavailable");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  if (!ctx) throw std::runtime_error("SIPHASH context");
  // An output size of 8 selects the 64-bit tag. It and the round counts take effect through
  // EVP_MAC_init.
  size_t size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[8];
  size_t out_len = 0;
  if (!EVP_MAC_init(ctx.get(), key.data(), key.size(), params) ||
      !EVP_MAC_update(ctx.get(), data.data(), data.size()) || !EVP_MAC_final(ctx.get(), out, &out_len, sizeof out) ||
      out_len != 8)
    throw std::runtime_error("SIPHASH failed");
  uint64_t v = 0;
  // out[7] is shifted in first, so out[0] ends up as the lowest byte, which reads the tag
  // little-endian.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

uint64_t hash_clip_file_list(const std::vector<std::string>& paths) {
  std::vector<uint8_t> msg;
  uint64_t n = paths.size();
  for (int i = 0; i < 8; ++i) msg.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (const auto& p : paths) {
    msg.insert(msg.end(), p.begin(), p.end());
    // The 0xFF after each path keeps lists apart that have the same bytes split differently:
    // ["ab","c"] and ["a","bc"] hash different messages.
    msg.push_back(0xFF);
  }
  static constexpr uint8_t kZeroKey[16] = {};
  return siphash64(1, 3, std::span<const uint8_t, 16>(kZeroKey), msg);
}

}  // namespace drovane::target
