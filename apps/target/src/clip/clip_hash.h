#pragma once
// The clipboard's content hashes. They recognise an unchanged selection or an
// echoed image; the offer hash of a file set also travels in FilesOffer and
// names the folder the set is unpacked into, so both sides must compute it
// exactly alike.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::target {

// FNV-1a, 64 bits.
class Fnv1a64 {
 public:
  void update(std::span<const uint8_t> bytes);
  void update(std::string_view text);
  void update_u8(uint8_t v) { update(std::span<const uint8_t>(&v, 1)); }
  // The value as 8 little-endian bytes.
  void update_u64_le(uint64_t v);
  uint64_t finish() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
};

// FNV-1a 64 over width and height (each as u64 little-endian), then the RGBA bytes.
uint64_t hash_clip_image(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

// SipHash-1-3 with both keys 0 over the number of paths (u64 little-endian),
// then every path's bytes followed by one 0xFF byte.
uint64_t hash_clip_file_list(const std::vector<std::string>& paths);

// SipHash-c-d of `data` under a 16-byte key, the 8-byte tag read little-endian.
uint64_t siphash64(unsigned c_rounds, unsigned d_rounds, std::span<const uint8_t, 16> key,
                   std::span<const uint8_t> data);

}  // namespace drovane::target
