#pragma once
// Test data: bytes that look random but are the same on every run.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace drovane::testing {

// `n` bytes from a Mersenne twister seeded with `seed`.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(r());
  return v;
}

}  // namespace drovane::testing
