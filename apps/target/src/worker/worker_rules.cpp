/*
 * Decides, without any network call, which gates a key lookup asks, which gate host the session
 * then uses, and which ICE servers the browser road gets. The lookup result and an optional
 * environment value come in; plain strings and an optional log line go out.
 */
#include <fmt/format.h>

#include "drovane/core/errors.h"
#include "drovane/core/gate_hosts.h"
#include "lifecycle/options.h"
#include "worker/session_worker.h"

// The worker's rules, apart from its steps: what only decides does not link
// the gate client.
namespace drovane::target {

std::vector<std::string> build_gate_list(const std::string& server) { return core::gate_walk_list(server); }

GateChoice choose_gate_host(const std::string& server,
                            const std::expected<core::KeyLookupResult, core::CoreError>& lookup) {
  // A failed lookup falls back to the server the user typed and logs the lookup error.
  if (!lookup) return {server, fmt::format("키 게이트 조회 실패({}) → 입력 server 폴백", lookup.error())};
  // An answer that names no server leaves the answering gate as host, with nothing logged.
  if (!lookup->server) return {lookup->answered_by, std::nullopt};
  GateChoice c{*lookup->server, std::nullopt};
  // A log line is written only when the answer points elsewhere: answered by gate A naming server
  // B logs "A → B".
  if (*lookup->server != lookup->answered_by)
    c.log_line = fmt::format("키 게이트 조회: {} → {}", lookup->answered_by, *lookup->server);
  return c;
}

std::vector<std::string> webrtc_ice_servers(const std::string& gate_host, uint16_t stun_port,
                                            const std::optional<std::string>& stun_env) {
  // An override that trims to nothing counts as unset; any other override is kept as given,
  // untrimmed, and replaces both defaults.
  if (stun_env && !trim_white_space(*stun_env).empty()) return {*stun_env};
  // Otherwise the gate's own STUN comes first, so gate g with port 3478 gives "stun:g:3478",
  // followed by the public entry.
  return {fmt::format("stun:{}:{}", gate_host, stun_port), std::string(kPublicStunUrl)};
}

}  // namespace drovane::target
