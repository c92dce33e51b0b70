#include "daemon/daemon.h"

#include <unistd.h>

#include <optional>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/version.h"
#include "daemon/registration_loop.h"
#include "daemon/signals.h"
#include "drovane/base/process.h"
#include "drovane/base/service_flags.h"
#include "drovane/base/service_log.h"
#include "update/update_seams.h"

namespace drovane::service {
namespace asio = boost::asio;

namespace {

void log_daemon(std::string_view message) { base::log_line("daemon", message); }

void run_on_runtime(const DaemonConfig& config) {
  // Never destroyed: the process ends soon after the loop, and destroying the
  // runtime would wait for a name lookup still running on its resolver's own
  // thread (a gate name that cannot be resolved when the stop came).
  asio::io_context* io = nullptr;
  try {
    io = new asio::io_context(1);
  } catch (const std::exception& e) {
    log_daemon(fmt::format("비동기 런타임을 만들 수 없음: {}", e.what()));
    return;
  }
  // The loop's end ends the runtime; the signal task still waiting is dropped.
  std::exception_ptr failure;
  asio::co_spawn(*io, run_registration_loop(config), [&](std::exception_ptr e) {
    failure = e;
    io->stop();
  });
  io->run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

DaemonConfig default_daemon_config() {
  DaemonConfig c;
  c.launch.service_executable = base::executable_path();
  // Our own opener, installed beside the service host: never one found
  // through PATH.
  c.launch.opener = c.launch.service_executable.parent_path() / "drovane-open";
  return c;
}

int run_daemon() {
  block_termination_signals();
  log_daemon(fmt::format("데몬 시작 pid={} 버전={}", ::getpid(), kServiceVersion));
  start_update_watcher();
  const DaemonConfig config = default_daemon_config();
  run_on_runtime(config);
  finish_swaps_before_exit();
  if (base::restart_requested.is_set()) {
    log_daemon("업데이트로 실행 파일이 바뀜 → 다시 뜨도록 종료(코드 75)");
    return base::kRestartExitCode;
  }
  log_daemon("데몬 종료");
  return 0;
}

}  // namespace drovane::service
