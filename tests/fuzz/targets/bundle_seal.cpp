// A bundle's seal ("Contents/_CodeSignature/CodeSeal") as it comes inside an
// update archive. What reads back writes back to a seal that reads back the
// same entries; another team's seal never reads.
#include <algorithm>
#include <string>

#include "drovane/updater/bundle.h"
#include "fuzz_check.h"

using namespace drovane::updater;

namespace {
// No empty, "." or ".." component: a seal path never leaves "Contents".
bool plain_relative(std::string_view p) {
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    if (j == p.size()) return true;
    i = j + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  const auto entries = parse_bundle_seal(text, kCodeSigningTeam);
  if (!entries) return 0;
  FUZZ_CHECK(!parse_bundle_seal(text, "OTHERTEAM0").has_value());
  for (const auto& [path, entry] : *entries) {
    FUZZ_CHECK(plain_relative(path));
    FUZZ_CHECK(path.find_first_of("\t\n") == std::string::npos &&
               entry.value.find_first_of("\t\n") == std::string::npos);
  }
  const std::string again = format_bundle_seal(kCodeSigningTeam, *entries);
  const auto back = parse_bundle_seal(again, kCodeSigningTeam);
  FUZZ_CHECK(back.has_value() && *back == *entries);
  FUZZ_CHECK(format_bundle_seal(kCodeSigningTeam, *back) == again);
  return 0;
}
