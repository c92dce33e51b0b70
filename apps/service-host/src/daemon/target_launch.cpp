#include "daemon/target_launch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "drovane/base/panic.h"
#include "drovane/base/process.h"
#include "drovane/base/service_log.h"
#include "drovane/base/text.h"
#include "drovane/base/utf8.h"
#include "drovane/core/errors.h"
#include "drovane/core/gate_hosts.h"
#include "drovane/core/gate_requests.h"
#include "drovane/updater/staging.h"
#include "drovane/updater/watcher.h"
#include "update/update_seams.h"

namespace drovane::service {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
void log_daemon(std::string_view message) { base::log_line("daemon", message); }
}  // namespace

void wait_for_target_exit(pid_t child, const std::string& gate, const std::string& key,
                          updater::TargetLaunchMark& running, LiveLaunches::Claim& live, bool logged) {
  const auto waited = base::wait_for_child(child);
  running.end();
  { LiveLaunches::Claim ended = std::move(live); }
  const std::string result = waited ? base::describe_wait_status(*waited) : waited.error().message();
  if (logged) log_daemon(fmt::format("target pid={} 종료({}) → DeviceSessionEnded({})", child, result, key));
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

void launch_and_wait(const LaunchRequest& req, LiveLaunches::Claim& live) {
  const auto log = [&](std::string_view line) {
    if (req.logged) log_daemon(line);
  };
  const auto target_args = target_command_line(req.gate, req.key, req.webrtc);
  // One lock for the check before the launch, the launch and every swap: no
  // swap replaces the bundles between this launch's look at them and the
  // app's start. A holder that keeps it past the check's own limits (a
  // process stopped while it held it) costs this launch its check, not the
  // launch.
  auto bundles = updater::lock_bundles_within(req.launch.lock_wait);
  if (bundles) {
    update_before_launch(req.logged);
  } else if (req.logged && !updater::updates_switched_off()) {
    base::log_line("update", fmt::format("접속 직전 확인 건너뜀: 업데이트 잠금을 {}초 안에 잡지 못함",
                                         std::chrono::ceil<std::chrono::seconds>(req.launch.lock_wait).count()));
  }
  const LaunchCommand cmd = build_launch_command(req.launch, LaunchEnvironment::from_process(), target_args);
  log(fmt::format("target 실행(채널 {}, webrtc={}): {}", req.slot_no, req.webrtc, quote_command(cmd)));
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  const auto pid = base::spawn_clean_child(cmd.program, argv);
  if (!pid) {
    log(fmt::format("target 실행 실패: {}", pid.error().message()));
    return;
  }
  // The app counts as running from here until its opener has exited, even
  // before its own process shows up to pgrep.
  updater::TargetLaunchMark running;
  bundles.reset();
  log(fmt::format("target 실행 성공 pid={}", *pid));
  wait_for_target_exit(*pid, req.gate, req.key, running, live, req.logged);
}

void target_launch_thread_body(LaunchRequest req, LiveLaunches::Claim live) {
  try {
    launch_and_wait(req, live);
  } catch (...) {
    base::report_panic("target launch thread panicked: " + base::describe_exception(std::current_exception()));
  }
}

void launch_target(const LaunchSettings& launch, const std::string& gate, const std::string& key, unsigned slot_no,
                   bool webrtc, DaemonLines& lines) {
  // Refusals come before anything starts: no update check, no opener.
  const auto refuse = [&](std::string_view line) { base::log_line_limited(lines.refused_launches, "daemon", line); };
  if (!is_launchable_key(key)) {
    refuse(fmt::format("target 실행 거부: 잘못된 키 {}", base::quote_peer_text(key)));
    return;
  }
  auto live = live_launches().claim(key);
  if (!live) {
    if (live.error() == LiveLaunches::Refusal::KeyRunning)
      refuse(fmt::format("target 실행 거부: 키 {} 의 앱이 아직 실행 중", key));
    else
      refuse(fmt::format("target 실행 거부: 이미 앱 {}개 실행 중", kMaxLiveLaunches));
    return;
  }
  const bool logged = base::admit_line(lines.launches, "daemon");
  // The thread lives as long as the app: the claim bounds how many there are.
  try {
    std::thread(target_launch_thread_body, LaunchRequest{launch, gate, key, slot_no, webrtc, logged}, std::move(*live))
        .detach();
  } catch (const std::exception& e) {
    if (logged) log_daemon(fmt::format("target 실행 실패: {}", e.what()));
  }
}

}  // namespace drovane::service
