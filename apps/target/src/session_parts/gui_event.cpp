/*
 * Delivers one event to the window's channel; a null sender drops it.
 */
#include "session_parts/gui_event.h"

#include "drovane/base/channel.h"

namespace drovane::target {

void send_gui_event(const GuiEventSender& tx, GuiEvent ev) {
  if (tx) tx->send(std::move(ev));
}

}  // namespace drovane::target
