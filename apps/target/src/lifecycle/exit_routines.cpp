#include "lifecycle/exit_routines.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "drovane/base/exit.h"
#include "drovane/base/thread.h"
#include "drovane/protocol/control.h"
#include "lifecycle/options.h"
#include "log/app_log.h"
#include "session_parts/control_handler.h"

namespace drovane::target {

namespace {

struct ExitSlot {
  std::mutex mu;
  std::shared_ptr<DataSink> sink;
};

std::atomic<ExitSlot*> g_slot{nullptr};

// Created on first registration and never destroyed: it lives until _exit.
ExitSlot& exit_slot() {
  static ExitSlot* slot = [] {
    auto* s = new ExitSlot;
    g_slot.store(s);
    return s;
  }();
  return *slot;
}

std::atomic<bool> g_exit_started{false};

std::atomic<SelfRemoteEndReport> g_end_report{nullptr};

// Only one exit routine runs. The first caller goes on; a later one learns
// that the process is already on its way out.
bool claim_exit() { return !g_exit_started.exchange(true); }

// A session thread that lost has nothing left to do but wait for the end.
[[noreturn]] void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void register_exit_sink(std::shared_ptr<DataSink> sink) {
  ExitSlot& slot = exit_slot();
  std::shared_ptr<DataSink> old;
  {
    std::lock_guard lk(slot.mu);
    old = std::exchange(slot.sink, std::move(sink));
  }
  // `old` is released outside the lock.
}

void send_session_end_on_exit() {
  ExitSlot* slot = g_slot.load();
  if (!slot) return;
  std::shared_ptr<DataSink> sink;
  {
    std::lock_guard lk(slot->mu);
    sink = slot->sink;
  }
  if (!sink) return;
  app_debug_log("main", "정상 종료 → 뷰어에 SessionEnd 송신");
  send_control_message(*sink, protocol::SessionEnd{});
  std::this_thread::sleep_for(kSessionEndGrace);
}

void set_self_remote_end_report(SelfRemoteEndReport report) { g_end_report.store(report); }

void notify_self_remote_end() {
  auto ctx = self_remote_context();
  if (!ctx) return;
  const std::string url = fmt::format("wss://{}:{}", ctx->server, ctx->signal_port);
  app_debug_log("main", fmt::format("self-remote 종료 통지 → DeviceSessionEnded({}) {}", ctx->key, url));
  if (const SelfRemoteEndReport report = g_end_report.load()) report(url, ctx->key);
}

// The window's exits: a loser returns, so the window's event loop (inside
// whose callbacks they run) keeps answering while the winner, on another
// thread, finishes; it may be reporting to a slow gate.
void exit_after_session_end_notice() {
  if (!claim_exit()) return;
  send_session_end_on_exit();
  base::orderly_exit(0);
}

void end_session_and_exit() {
  if (!claim_exit()) park();
  app_debug_log("main", "세션 종료 → cleanup_service+exit(좀비 스레드 정리)");
  notify_self_remote_end();
  base::orderly_exit(0);
}

void exit_after_self_remote_failure() {
  if (!claim_exit()) return;
  app_debug_log("main", "self-remote 연결 실패 → 종료 통지 후 프로세스 종료");
  notify_self_remote_end();
  base::orderly_exit(0);
}

void session_end_thread_entry() { end_session_and_exit(); }

void start_session_end_thread() {
  if (!base::spawn_detached("session-end", [] { session_end_thread_entry(); })) {
    // No thread to be had: end from here rather than leave the session running.
    end_session_and_exit();
  }
}

SessionExits app_session_exits() {
  return SessionExits{
      .keep_sink = register_exit_sink,
      .end = start_session_end_thread,
      .end_on_this_thread = [] { end_session_and_exit(); },
  };
}

}  // namespace drovane::target
