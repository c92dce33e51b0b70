#pragma once
// Thread entries of the session threads that both roads start through their
// Session; each only unpacks what was moved into its thread.
#include "session_parts/chat_lines.h"

namespace drovane::target {

// Thread entry of "chat-send".
void chat_send_thread_entry(ChatOutboxReceiver outbox, ChatSink chat);

}  // namespace drovane::target
