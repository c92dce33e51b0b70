/*
 * Parses the command line into TargetOptions and keeps the process-wide self-remote context,
 * guarded by a mutex and settable only once.
 */
#include "lifecycle/options.h"

#include <charconv>
#include <mutex>

namespace drovane::target {

namespace {
// Falls back when the value is missing, empty, has trailing characters or exceeds 65535; e.g.
// "8443x" or "70000" gives the fallback.
uint16_t parse_port(const std::vector<std::string>& args, size_t i, uint16_t fallback) {
  if (i >= args.size()) return fallback;
  const std::string& v = args[i];
  uint16_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return fallback;
  return out;
}
std::string value_at(const std::vector<std::string>& args, size_t i) {
  return i < args.size() ? args[i] : std::string();
}
}  // namespace

TargetOptions parse_target_options(const std::vector<std::string>& args) {
  TargetOptions o;
  std::string server_raw, key_raw;
  bool join_mark = false;
  size_t i = 1;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--server") {
      server_raw = value_at(args, i + 1);
      i += 2;
    } else if (a == "--key" || a == "--join") {
      key_raw = value_at(args, i + 1);
      if (a == "--join") join_mark = true;
      i += 2;
    } else if (a == "--signal-port") {
      o.signal_port = parse_port(args, i + 1, kDefaultSignalPort);
      i += 2;
    } else if (a == "--stun-port") {
      o.stun_port = parse_port(args, i + 1, kDefaultStunPort);
      i += 2;
    } else if (a == "--no-inject") {
      o.no_inject = true;
      ++i;
    } else if (a == "--webrtc") {
      o.webrtc = true;
      ++i;
    } else if (a == "--self-remote") {
      o.self_remote = true;
      ++i;
    } else {
      // Unknown arguments, including a skipped option's value, advance by one.
      ++i;
    }
  }
  o.server = trim_white_space(server_raw);
  if (o.server.empty()) o.server = kPrimaryGateHost;
  o.key = trim_white_space(key_raw);
  // Auto-join needs both --join and a key that is not blank after trimming.
  o.auto_join = join_mark && !o.key.empty();
  // The token itself is never used: only whether the service host passed one.
  for (size_t j = 0; j < args.size(); ++j) {
    if (args[j] == "--control-token") {
      // Only the first --control-token counts; a missing or empty value after it leaves the flag
      // false.
      o.launched_by_service = j + 1 < args.size() && !args[j + 1].empty();
      break;
    }
  }
  return o;
}

namespace {
std::mutex g_ctx_mu;
std::optional<SelfRemoteContext> g_ctx;
}  // namespace

bool set_self_remote_context(SelfRemoteContext ctx) {
  std::lock_guard lk(g_ctx_mu);
  // A second call keeps the first context and reports false.
  if (g_ctx) return false;
  g_ctx = std::move(ctx);
  return true;
}

std::optional<SelfRemoteContext> self_remote_context() {
  std::lock_guard lk(g_ctx_mu);
  return g_ctx;
}

}  // namespace drovane::target
