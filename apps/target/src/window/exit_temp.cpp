/*
 * Keeps one data sink, shared under a mutex, so that an exit path can tell the viewer the session
 * ended and then end the process.
 */
#include "window/exit_temp.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "drovane/base/exit.h"
#include "shell/app_log.h"

namespace drovane::target {
namespace {
std::mutex& slot_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<DataSink>& slot() {
  static std::shared_ptr<DataSink> sink;
  return sink;
}
}  // namespace

void register_exit_sink(std::shared_ptr<DataSink> sink) {
  std::lock_guard lk(slot_mutex());
  slot() = std::move(sink);
}

void send_session_end_on_exit() {
  std::shared_ptr<DataSink> sink;
  {
    std::lock_guard lk(slot_mutex());
    // The sink is copied under the lock and used outside it, so send never runs while the mutex is
    // held.
    sink = slot();
  }
  // Nothing is sent until a sink has been registered.
  if (!sink) return;
  app_debug_log("main", "정상 종료 → 뷰어에 SessionEnd 송신");
  const uint8_t session_end[] = {11};
  sink->send(3, session_end);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

void exit_after_session_end_notice() {
  send_session_end_on_exit();
  base::orderly_exit(0);
}

void exit_after_self_remote_failure() {
  app_debug_log("main", "self-remote 연결 실패 → 종료 통지 후 프로세스 종료");
  base::orderly_exit(0);
}

}  // namespace drovane::target
