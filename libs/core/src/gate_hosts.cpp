/*
 * Lists gate hosts to try: the primary host, matched ignoring ASCII case, also yields the
 * secondary.
 */
#include "drovane/core/gate_hosts.h"

#include "drovane/base/text.h"

namespace drovane::core {

std::vector<std::string> gate_walk_list(const std::string& host) {
  if (base::equals_ignoring_ascii_case(host, kPrimaryGateHost)) return {kPrimaryGateHost, kSecondaryGateHost};
  return {host};
}

}  // namespace drovane::core
