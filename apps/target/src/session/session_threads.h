#pragma once
// What both roads do the same way once a session runs: start its threads,
// send the chat outbox, and keep the starting thread asleep for the rest of
// the process.
#include <functional>

#include "session/chat.h"

namespace drovane::target {

// Thread entry of "chat-send": only unpacks what was moved into its thread.
void chat_send_thread_entry(ChatOutboxReceiver outbox, ChatSink chat);

// Sleeps for ever; the process ends through the exit routines.
[[noreturn]] void keepalive_sleep_loop();

// Starts one session thread of either road, detached; a thread the system
// refuses leaves the session without that thread's work (the window already
// shows the session), which the log says.
void start_session_thread(const char* name, std::function<void()> body);

}  // namespace drovane::target
