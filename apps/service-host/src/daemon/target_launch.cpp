#include "daemon/target_launch.h"

#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "drovane/base/panic.h"
#include "drovane/base/process.h"
#include "drovane/base/service_log.h"
#include "drovane/base/text.h"
#include "drovane/base/utf8.h"
#include "drovane/core/gate_hosts.h"
#include "drovane/core/gate_requests.h"
#include "host/update_seams.h"

namespace drovane::service {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
void log_daemon(std::string_view message) { base::log_line("daemon", message); }
}  // namespace

bool is_launchable_key(std::string_view key) {
  if (key.empty() || key.size() > base::kPeerTextLimit || !base::is_valid_utf8(key)) return false;
  if (base::trim_white_space(key).size() != key.size()) return false;
  return std::none_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

LiveLaunches::Claim::~Claim() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->keys_.erase(key_);
}

std::expected<LiveLaunches::Claim, LiveLaunches::Refusal> LiveLaunches::claim(const std::string& key) {
  std::lock_guard lock(mu_);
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
  static auto* registry = new LiveLaunches(kMaxLiveLaunches);
  return *registry;
}

std::vector<std::string> target_command_line(const std::string& gate, const std::string& key, bool webrtc) {
  std::vector<std::string> args{"--server",   gate,  "--signal-port", std::to_string(core::kGateSignalPort),
                                "--stun-port", std::to_string(core::kGateStunPort), "--key", key,
                                "--self-remote"};
  if (webrtc) args.emplace_back("--webrtc");
  return args;
}

LaunchEnvironment LaunchEnvironment::from_process() {
  LaunchEnvironment env;
  if (const char* app = std::getenv("DROVANE_TARGET_APP")) env.target_app = app;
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
    cmd.args.insert(cmd.args.end(), {"-b", kTargetBundleId});
  }
  cmd.args.emplace_back("--args");
  cmd.args.insert(cmd.args.end(), target_args.begin(), target_args.end());
  return cmd;
}

std::string quote_command(const LaunchCommand& cmd) {
  std::string out = fmt::format("{:?}", cmd.program);
  for (const auto& a : cmd.args) out += fmt::format(" {:?}", a);
  return out;
}

void wait_for_target_exit(pid_t child, const std::string& gate, const std::string& key,
                          updater::TargetLaunchMark& running, LiveLaunches::Claim& live) {
  const auto waited = base::wait_for_child(child);
  running.end();
  { LiveLaunches::Claim ended = std::move(live); }
  const std::string result = waited ? base::describe_wait_status(*waited) : waited.error().message();
  log_daemon(fmt::format("target pid={} 종료({}) → DeviceSessionEnded({})", child, result, key));
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception&) {
    io.reset();
  }
  if (io) {
    std::string url = fmt::format("wss://{}:{}", gate, core::kGateSignalPort);
    std::string notice_key = key;
    // The answer is not used: the report is best effort.
    asio::co_spawn(*io, core::notify_device_session_ended(std::move(url), std::move(notice_key)),
                   [](std::exception_ptr, std::expected<void, core::CoreError>) {});
    io->run();
  }
  relaunch_if_update_pending();
}

void target_wait_thread_body(pid_t child, std::string gate, std::string key, updater::TargetLaunchMark running,
                             LiveLaunches::Claim live) {
  try {
    wait_for_target_exit(child, gate, key, running, live);
  } catch (...) {
    base::report_panic("target wait thread panicked: " + base::describe_exception(std::current_exception()));
  }
}

void launch_target(const LaunchSettings& launch, const std::string& gate, const std::string& key, unsigned slot_no,
                   bool webrtc) {
  // Refusals come before anything starts: no update check, no opener.
  if (!is_launchable_key(key)) {
    log_daemon(fmt::format("target 실행 거부: 잘못된 키 {:?}", base::cut_peer_text(key)));
    return;
  }
  auto live = live_launches().claim(key);
  if (!live) {
    if (live.error() == LiveLaunches::Refusal::KeyRunning)
      log_daemon(fmt::format("target 실행 거부: 키 {} 의 앱이 아직 실행 중", key));
    else
      log_daemon(fmt::format("target 실행 거부: 이미 앱 {}개 실행 중", kMaxLiveLaunches));
    return;
  }
  const auto target_args = target_command_line(gate, key, webrtc);
  // One lock for the check before the launch, the launch and every swap: the
  // update watcher never replaces the bundles between this launch's look at
  // them and the app's start.
  auto bundles = updater::lock_bundles();
  update_before_launch();
  const LaunchCommand cmd = build_launch_command(launch, LaunchEnvironment::from_process(), target_args);
  log_daemon(fmt::format("target 실행(채널 {}, webrtc={}): {}", slot_no, webrtc, quote_command(cmd)));
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  const auto pid = base::spawn_clean_child(cmd.program, argv);
  if (!pid) {
    log_daemon(fmt::format("target 실행 실패: {}", pid.error().message()));
    return;
  }
  // The app counts as running from here until its opener has exited, even
  // before its own process shows up to pgrep.
  updater::TargetLaunchMark running;
  bundles.unlock();
  log_daemon(fmt::format("target 실행 성공 pid={}", *pid));
  try {
    std::thread(target_wait_thread_body, *pid, gate, key, std::move(running), std::move(*live)).detach();
  } catch (const std::exception& e) {
    // Without the thread nobody reports this session's end; the opener is
    // reaped when the daemon ends.
    log_daemon(fmt::format("target 대기 스레드 시작 실패: {}", e.what()));
  }
}

}  // namespace drovane::service
