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
#include "drovane/core/errors.h"
#include "drovane/core/gate_hosts.h"
#include "drovane/core/gate_requests.h"
#include "host/update_seams.h"

namespace drovane::service {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {
void log_daemon(std::string_view message) { base::log_line("daemon", message); }
}  // namespace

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
