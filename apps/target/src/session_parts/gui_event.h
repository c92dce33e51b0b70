#pragma once
// What a session attempt reports to the window: the worker and either road
// send these, the window reads them.
#include <memory>
#include <string>
#include <variant>

#include "drovane/base/channel_fwd.h"

namespace drovane::target {

namespace gui_event {
struct Status {
  std::string text;
};
struct Connected {
  std::string path;
  std::string peer;
};
struct Failed {
  std::string message;
};
}  // namespace gui_event

// Progress of one session attempt, from the worker (or the WebRTC session it
// runs) to the window.
using GuiEvent = std::variant<gui_event::Status, gui_event::Connected, gui_event::Failed>;

// Unbounded, many senders, one receiver (the window). The window drops its
// reference when it stops listening; later sends still succeed and are lost.
using GuiEventChannel = base::Channel<GuiEvent>;
using GuiEventSender = std::shared_ptr<GuiEventChannel>;

// Sends and ignores the outcome: a window that is gone cannot be told anything.
void send_gui_event(const GuiEventSender& tx, GuiEvent ev);

}  // namespace drovane::target
