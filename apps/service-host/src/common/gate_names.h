#pragma once
// Which gates the service host asks, and which names a gate may give: rules
// apart from the conversations themselves (registration_loop.h), so what only
// needs the rules does not link the gate client.
#include <string>
#include <string_view>
#include <vector>

namespace drovane::service {

// The gates to ask: DROVANE_BOOTSTRAP (trimmed, one host) when it is set,
// valid text and not the primary gate; else the primary and the secondary
// gate. Never empty.
std::vector<std::string> bootstrap_gates();

// A DNS host name or IPv4 address: dot-separated labels of letters, digits
// and inner hyphens, each 1 to 63 characters, 253 at most in all. What a gate
// names as this device's gate must be one before it is stored and used.
bool is_host_name(std::string_view name);

}  // namespace drovane::service
