/*
 * Decides which gate keys may start the target app and tracks keys with live launches in a locked
 * set of at most kMaxLiveLaunches entries. It also builds the opener command: opener flags, then
 * the app path or bundle identifier, then "--args" and the target's own arguments.
 */
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "daemon/target_launch.h"
#include "drovane/base/process.h"
#include "drovane/base/text.h"
#include "drovane/base/utf8.h"
#include "drovane/core/gate_hosts.h"
#include "update/update_seams.h"

// Which keys may start the target app and the command that starts it: a unit
// apart from the launch and the wait (target_launch.cpp), whose end notice
// talks to the gate.
namespace drovane::service {
namespace fs = std::filesystem;

bool is_launchable_key(std::string_view key) {
  if (key.empty() || key.size() > base::kPeerTextLimit || !base::is_valid_utf8(key)) return false;
  // Leading or trailing white space makes the trimmed length differ, so " k" is refused.
  if (base::trim_white_space(key).size() != key.size()) return false;
  return std::none_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

LiveLaunches::Claim::~Claim() {
  // A Claim without an owner has nothing to release.
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->keys_.erase(key_);
}

std::expected<LiveLaunches::Claim, LiveLaunches::Refusal> LiveLaunches::claim(const std::string& key) {
  std::lock_guard lock(mu_);
  // A duplicate key is refused as KeyRunning even when the set is also full.
  if (keys_.contains(key)) return std::unexpected(Refusal::KeyRunning);
  if (keys_.size() >= max_) return std::unexpected(Refusal::Full);
  keys_.insert(key);
  return Claim(this, key);
}

std::size_t LiveLaunches::count() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

LiveLaunches& live_launches() {
  // Allocated once and never deleted, so it outlives every Claim whose destructor locks it.
  static auto* registry = new LiveLaunches(kMaxLiveLaunches);
  return *registry;
}

std::vector<std::string> target_command_line(const std::string& gate, const std::string& key, bool webrtc) {
  std::vector<std::string> args{"--server",      gate,
                                "--signal-port", std::to_string(core::kGateSignalPort),
                                "--stun-port",   std::to_string(core::kGateStunPort),
                                "--key",         key,
                                "--self-remote"};
  // When present, --webrtc always comes last.
  if (webrtc) args.emplace_back("--webrtc");
  return args;
}

LaunchEnvironment LaunchEnvironment::from_process() {
  LaunchEnvironment env;
  if (const char* app = std::getenv("DROVANE_TARGET_APP")) env.target_app = app;
  // Only presence matters: any value, the empty one too, turns the debug log on.
  env.debug_log = std::getenv("DROVANE_DEBUG_LOG") != nullptr;
  return env;
}

LaunchCommand build_launch_command(const LaunchSettings& launch, const LaunchEnvironment& env,
                                   const std::vector<std::string>& target_args) {
  LaunchCommand cmd;
  cmd.program = launch.opener.string();
  cmd.args = {"-W", "-n"};
  if (env.debug_log) cmd.args.insert(cmd.args.end(), {"--env", "DROVANE_DEBUG_LOG=1"});
  std::optional<fs::path> app;
  // An explicit DROVANE_TARGET_APP is used as given, without checking that it exists. Otherwise
  // the app in the enclosing bundle's Contents/Helpers is preferred over one beside the bundle,
  // and an error from exists counts as not found.
  if (env.target_app) {
    app = fs::path(*env.target_app);
  } else if (auto bundle = base::enclosing_app_bundle(launch.service_executable)) {
    for (const fs::path& candidate :
         {*bundle / "Contents" / "Helpers" / kTargetBundleName, bundle->parent_path() / kTargetBundleName}) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) {
        app = candidate;
        break;
      }
    }
  }
  if (app) {
    cmd.args.push_back(app->string());
  } else {
    // With no app path found, the opener is asked for the app by bundle identifier.
    cmd.args.insert(cmd.args.end(), {"-b", kTargetBundleId});
  }
  cmd.args.emplace_back("--args");
  cmd.args.insert(cmd.args.end(), target_args.begin(), target_args.end());
  return cmd;
}

std::string quote_command(const LaunchCommand& cmd) {
  // fmt's debug format quotes each part and escapes what it contains, so parts with spaces stay
  // distinguishable.
  std::string out = fmt::format("{:?}", cmd.program);
  for (const auto& a : cmd.args) out += fmt::format(" {:?}", a);
  return out;
}

}  // namespace drovane::service
