#include "drovane/core/session_psk.h"

#include <openssl/crypto.h>

#include "drovane/base/text.h"

namespace drovane::core {

SessionPsk::~SessionPsk() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

namespace {

// strtoul-like reading of one two-byte field in base 16: two hex digits, or a
// plus sign and one digit. -1 when the pair is anything else.
int psk_pair(char a, char b) {
  const int lo = base::hex_digit_value(b);
  if (lo < 0) return -1;
  if (a == '+') return lo;
  const int hi = base::hex_digit_value(a);
  if (hi < 0) return -1;
  return hi * 16 + lo;
}

}  // namespace

std::optional<SessionPsk> decode_session_psk(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  SessionPsk psk;
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = psk_pair(text[2 * i], text[2 * i + 1]);
    if (v < 0) return std::nullopt;
    psk.bytes[i] = static_cast<std::uint8_t>(v);
  }
  return psk;
}

}  // namespace drovane::core
