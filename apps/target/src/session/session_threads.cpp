/*
 * Shared session thread helpers: the chat-send entry point, detached thread start with failure
 * logging, and an endless sleep.
 */
#include "session/session_threads.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "drovane/base/thread.h"
#include "shell/app_log.h"

namespace drovane::target {

void chat_send_thread_entry(ChatOutboxReceiver outbox, ChatSink chat) {
  chat_send_loop(std::move(outbox), std::move(chat));
}

void start_session_thread(const char* name, std::function<void()> body) {
  // A failed spawn is only logged; the caller cannot tell.
  if (!base::spawn_detached(name, std::move(body)))
    app_debug_log("main", fmt::format("스레드 시작 실패: {}", name));
}

void keepalive_sleep_loop() {
  // Sleeps in hour-long steps and never returns.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}

}  // namespace drovane::target
