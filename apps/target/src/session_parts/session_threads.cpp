/*
 * Thread entry for "chat-send", handing what was moved in to chat_send_loop.
 */
#include "session_parts/session_threads.h"

namespace drovane::target {

void chat_send_thread_entry(ChatOutboxReceiver outbox, ChatSink chat) {
  chat_send_loop(std::move(outbox), std::move(chat));
}

}  // namespace drovane::target
