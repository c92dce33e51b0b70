#pragma once
// Bit-level reading and writing of H.264 RBSPs, and the SPS rewrite that makes
// every SPS declare full-range BT.601 colour (video_format 5, full range,
// primaries, transfer and matrix 6).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace drovane::codec {

// Bits are numbered from the most significant bit of the first byte.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}
  std::optional<uint32_t> read_bit();
  std::optional<uint64_t> read_bits(unsigned n);    // n <= 64
  std::optional<uint32_t> read_exp_golomb();        // ue(v)
  std::optional<int64_t> read_signed_exp_golomb();  // se(v)
  size_t position() const { return pos_; }
  size_t size_bits() const { return data_.size() * 8; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class BitWriter {
 public:
  void write_bit(uint32_t bit);
  void write_bits(uint64_t value, unsigned n);  // the low n bits, most significant first
  // Copies bits [from, to) of `data`; bits past its end are not copied.
  void copy_bits(std::span<const uint8_t> data, size_t from, size_t to);
  size_t bit_count() const { return bits_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// Removes emulation-prevention bytes (a 03 after two zero bytes).
std::vector<uint8_t> unescape_rbsp(std::span<const uint8_t> nal_payload);
// Inserts a 03 before any byte 00..03 that follows two zero bytes.
std::vector<uint8_t> escape_rbsp(std::span<const uint8_t> rbsp);

// Rewrites the SPS of one RBSP (the bytes after the NAL header); nothing when
// it is already right or cannot be parsed.
std::optional<std::vector<uint8_t>> rewrite_sps_rbsp(std::span<const uint8_t> rbsp);

// Returns the access unit with every SPS that needs it rewritten; an SPS that
// cannot be parsed, and every other unit, is passed on byte for byte.
std::vector<uint8_t> rewrite_sps_vui(std::span<const uint8_t> access_unit);

}  // namespace drovane::codec
