/*
 * Chooses the gate hosts to contact, from DROVANE_BOOTSTRAP or the two built-in gates, and checks
 * the syntax of host names a gate hands back.
 */
#include "common/gate_names.h"

#include <cstdlib>

#include "drovane/base/text.h"
#include "drovane/base/utf8.h"
#include "drovane/core/gate_hosts.h"

namespace drovane::service {

std::vector<std::string> bootstrap_gates() {
  const std::vector<std::string> fallback{core::kPrimaryGateHost, core::kSecondaryGateHost};
  const char* value = std::getenv("DROVANE_BOOTSTRAP");
  // An unset, invalid UTF-8 or blank value falls back to the two built-in hosts.
  if (value == nullptr || base::utf8_error(value)) return fallback;
  const std::string host = base::trim_white_space(value);
  if (host.empty()) return fallback;
  return core::gate_walk_list(host);
}

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Empty labels reject "a..b", a leading dot and a trailing dot as in "host."; "-a.b" fails on
    // the hyphen.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace drovane::service
