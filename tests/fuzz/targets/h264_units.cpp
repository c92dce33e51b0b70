// Access units as the start-code search, the parameter-set cache and the SPS
// rewrite cut them. The input's first byte picks what the rest is: a whole
// access unit or one SPS payload (RBSP).
//
// Properties: start codes are found in order and are start codes; escaping
// and unescaping give back the payload; a rewritten SPS needs no second
// rewrite, and a rewritten access unit stays as it is when rewritten again.
#include <optional>

#include "drovane/codec/h264.h"
#include "drovane/codec/sps.h"
#include "fuzz_check.h"

using namespace drovane::codec;

namespace {

void access_unit(std::span<const uint8_t> au) {
  const auto starts = find_start_codes(au);
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t p = starts[n];
    FUZZ_CHECK(p + 3 <= au.size() && au[p] == 0 && au[p + 1] == 0 && au[p + 2] == 1);
    FUZZ_CHECK(n == 0 || p >= starts[n - 1] + 3);
  }
  // The one-pass search agrees with the search for the n-th start code.
  for (size_t n = 0; n < std::min<size_t>(starts.size(), 4); ++n) FUZZ_CHECK(find_start_code(au, n) == starts[n]);
  FUZZ_CHECK(!find_start_code(au, starts.size()));
  const auto ps = extract_parameter_sets(au);
  FUZZ_CHECK(ps.size() <= au.size());

  std::optional<std::vector<uint8_t>> cache;
  std::vector<uint8_t> unit(au.begin(), au.end());
  update_parameter_set_cache(cache, unit);
  FUZZ_CHECK(!cache || *cache == ps);

  const auto once = rewrite_sps_vui(au);
  const auto twice = rewrite_sps_vui(once);
  FUZZ_CHECK(twice == once);
}

void sps_payload(std::span<const uint8_t> rbsp) {
  const auto escaped = escape_rbsp(rbsp);
  // No start code (or 00 00 00 / 00 00 02) can appear inside an escaped payload.
  for (size_t i = 2; i < escaped.size(); ++i)
    FUZZ_CHECK(!(escaped[i - 2] == 0 && escaped[i - 1] == 0 && escaped[i] <= 2));
  FUZZ_CHECK(unescape_rbsp(escaped) == std::vector<uint8_t>(rbsp.begin(), rbsp.end()));

  if (auto fixed = rewrite_sps_rbsp(rbsp)) FUZZ_CHECK(!rewrite_sps_rbsp(*fixed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto rest = fuzz::bytes(data + 1, size - 1);
  if (data[0] & 1)
    sps_payload(rest);
  else
    access_unit(rest);
  return 0;
}
