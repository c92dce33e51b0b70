#pragma once
// What the window hands a session worker. Every folder that runs part of a
// session (the worker, either road, the window) may include it.
#include <cstdint>
#include <memory>
#include <string>

#include "drovane/platform/fwd.h"
#include "session_parts/session_exits.h"
#include "session_parts/shared_state.h"

namespace drovane::target {

struct SessionParams {
  ChatOutboxReceiver chat_outbox;         // the customer's lines, for the chat sender
  std::string server;                     // trimmed, not empty
  std::string key;                        // trimmed, not empty
  std::shared_ptr<ChatInbox> chat_inbox;  // the agent's lines, for the window
  std::shared_ptr<AgentInfo> agent_info;  // the agent's identity, for the window
  uint16_t signal_port = 9443;
  uint16_t stun_port = 9444;
  bool inject = true;
  bool webrtc = false;
  bool self_remote = false;
  std::shared_ptr<platform::Desktop> desktop;  // the computer the session works on
  SessionExits exits;                          // how the session ends (main's exit routines)
};

}  // namespace drovane::target
