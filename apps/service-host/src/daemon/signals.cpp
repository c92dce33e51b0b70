#include "daemon/signals.h"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drovane/base/service_flags.h"
#include "drovane/base/service_log.h"
#include "drovane/base/signal_fd.h"

namespace drovane::service {
namespace asio = boost::asio;

namespace {
sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

void block_termination_signals() {
  const sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

asio::awaitable<void> watch_termination_signals() {
  const sigset_t set = termination_set();
  const int fd = base::open_signal_fd(set);
  if (fd < 0) {
    // Nobody will take the signals from the descriptor: give them back their
    // default action (ending the process), or the daemon could only be killed.
    // This is the runtime's thread, the one that blocked them, and the others
    // keep them blocked, so the kernel hands them to this one.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sig(ex, fd);
  for (;;) {
    boost::system::error_code ec;
    co_await sig.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) co_return;
    if (base::read_signal(fd)) break;
  }
  base::log_line("daemon", "종료 신호 수신 → 등록 해제 후 종료");
  base::stop_requested.set();

  // The loop normally returns well within this; a gate that takes no more
  // bytes, or an answer still awaited elsewhere, must not keep the daemon:
  // the runtime is then stopped under the loop, which drops its tasks and so
  // closes their connections.
  asio::steady_timer grace(ex, kSignalStopGrace);
  boost::system::error_code ec;
  co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    base::log_line("daemon", "등록 해제를 마치지 못하고 종료");
    io->context().stop();
  }
}

}  // namespace drovane::service
