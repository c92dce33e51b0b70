#include "worker/session_worker.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "drovane/base/thread.h"
#include "drovane/core/errors.h"
#include "lifecycle/options.h"
#include "log/app_log.h"
#include "native/native_path_setup.h"
#include "native/native_session.h"
#include "webrtc/webrtc_session.h"

namespace drovane::target {

namespace asio = boost::asio;

namespace {

void log_main(std::string_view line) { app_debug_log("main", line); }

// The worker's asynchronous runtime: an I/O context run by a few threads. The
// worker thread waits on futures of the operations it hands over. Each
// operation is a task of its own on a strand of its own, so its sockets,
// timers and completion handlers never run on two threads at once while the
// runtime's threads are shared by every task. After a failure the runtime is
// stopped and its threads joined; a running session keeps it for the life of
// the process.
class AsyncRuntime {
 public:
  static std::expected<std::unique_ptr<AsyncRuntime>, std::string> create(unsigned threads) {
    std::unique_ptr<AsyncRuntime> rt(new AsyncRuntime());
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
      try {
        rt->threads_.emplace_back([io = &rt->io_] {
          base::set_current_thread_name("drovane-rt");
          base::run_catching_panics([io] { io->run(); });
        });
      } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
      }
    }
    return rt;
  }
  ~AsyncRuntime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Runs the operation on the runtime and waits for its result. An exception
  // inside it becomes an I/O error.
  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  std::expected<T, core::CoreError> block_on(asio::awaitable<std::expected<T, core::CoreError>> op) {
    auto fut = asio::co_spawn(asio::make_strand(io_), std::move(op), asio::use_future);
    try {
      return fut.get();
    } catch (const std::exception& e) {
      return std::unexpected(core::CoreError::io(e.what()));
    }
  }

 private:
  AsyncRuntime() : guard_(asio::make_work_guard(io_)) {}
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The browser road. Returns only after sending Failed: a session that came
// about ends the process through the exit routines.
void run_webrtc_path(const std::string& gate_host, SessionParams params, const GuiEventSender& events,
                     const asio::any_io_executor& runtime) {
  log_main("WebRTC 경로(브라우저 상담원) — 시그널링 시작");
  const char* env = std::getenv("DROVANE_STUN_URL");
  WebRtcSessionInputs in;
  in.ice.urls = webrtc_ice_servers(gate_host, params.stun_port, env ? std::optional<std::string>(env) : std::nullopt);
  in.signal_url = fmt::format("wss://{}:{}", gate_host, params.signal_port);
  in.params = std::move(params);
  in.events = events;
  const std::optional<StartError> error = run_webrtc_session(std::move(in), runtime);
  if (!error) return;  // a session that ran and was torn down (tests)
  log_main(fmt::format("WebRTC 연결 실패: {}", error->text));
  send_gui_event(events, gui_event::Failed{user_message_for_error(*error)});
}

}  // namespace

SessionWorkerHooks default_session_worker_hooks() {
  SessionWorkerHooks h;
  h.run_native_session = [](core::EstablishedPath path, SessionParams params, const GuiEventSender& events) {
    run_native_session(std::move(path), std::move(params), events);
  };
  return h;
}

void run_session_worker(SessionParams params, GuiEventSender events) {
  run_session_worker(std::move(params), std::move(events), default_session_worker_hooks());
}

void run_session_worker(SessionParams params, GuiEventSender events, const SessionWorkerHooks& hooks) {
  send_gui_event(events, gui_event::Status{"서버에 연결 중..."});

  auto rt = AsyncRuntime::create(hooks.runtime_threads);
  if (!rt) {
    send_gui_event(events, gui_event::Failed{fmt::format("런타임 생성 실패: {}", rt.error())});
    return;
  }
  AsyncRuntime& runtime = **rt;

  std::string gate_host = params.server;
  if (!params.self_remote) {
    auto lookup =
        runtime.block_on(core::lookup_key_on_gates(build_gate_list(params.server), params.key, params.signal_port));
    GateChoice choice = choose_gate_host(params.server, lookup);
    if (choice.log_line) log_main(*choice.log_line);
    gate_host = std::move(choice.host);
  }

  if (!params.webrtc) {
    auto path = runtime.block_on(
        run_native_path(gate_host, params.key, params.signal_port, params.stun_port, params.self_remote));
    if (path) {
      // A running session never comes back here (the process ends through
      // the exit routines), so the runtime lives as long as the session does.
      hooks.run_native_session(std::move(*path), std::move(params), events);
      return;
    }
    if (!switch_to_browser_road(path.error(), events)) return;
  }
  run_webrtc_path(gate_host, std::move(params), events, runtime.executor());
}

void session_worker_thread_entry(SessionParams params, GuiEventSender events) {
  run_session_worker(std::move(params), std::move(events));
}

}  // namespace drovane::target
