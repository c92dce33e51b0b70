#pragma once
// Reading and writing fixed-width integers in a given byte order, whatever the
// host's. Wire forms here are big-endian (network order) except KCP's segment
// header, which is little-endian.
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace drovane::base {

template <std::unsigned_integral T>
constexpr T load_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <std::unsigned_integral T>
constexpr void store_be(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

template <std::unsigned_integral T>
constexpr T load_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <std::unsigned_integral T>
constexpr void store_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends v big-endian to a byte container (std::vector<std::uint8_t>, or a
// std::string used as bytes).
template <std::unsigned_integral T, typename Out>
void append_be(Out& out, T v) {
  using Byte = typename Out::value_type;
  for (std::size_t i = sizeof(T); i-- > 0;) out.push_back(static_cast<Byte>(static_cast<std::uint8_t>(v >> (8 * i))));
}

}  // namespace drovane::base
