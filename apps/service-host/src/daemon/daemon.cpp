#include "daemon/daemon.h"

#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <optional>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/signals.h"
#include "drovane/base/service_flags.h"
#include "drovane/base/service_log.h"
#include "host/modes.h"
#include "host/update_seams.h"

namespace drovane::service {
namespace asio = boost::asio;

namespace {

void log_daemon(std::string_view message) { base::log_line("daemon", message); }

// Until the registration loop exists: hold the daemon until it is stopped.
asio::awaitable<void> run_until_stopped() {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_termination_signals(), asio::detached);
  asio::steady_timer step(ex);
  while (!base::stop_requested.is_set()) {
    step.expires_after(std::chrono::seconds(1));
    co_await step.async_wait(asio::use_awaitable);
  }
}

void run_on_runtime() {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    log_daemon(fmt::format("비동기 런타임을 만들 수 없음: {}", e.what()));
    return;
  }
  // The loop's end ends the runtime; the signal task still waiting is dropped.
  std::exception_ptr failure;
  asio::co_spawn(*io, run_until_stopped(), [&](std::exception_ptr e) {
    failure = e;
    io->stop();
  });
  io->run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

int run_daemon() {
  block_termination_signals();
  log_daemon(fmt::format("데몬 시작 pid={} 버전={}", ::getpid(), kServiceVersion));
  start_update_watcher();
  run_on_runtime();
  if (base::restart_requested.is_set()) {
    log_daemon("업데이트로 실행 파일이 바뀜 → 다시 뜨도록 종료(코드 75)");
    return base::kRestartExitCode;
  }
  log_daemon("데몬 종료");
  return 0;
}

}  // namespace drovane::service
