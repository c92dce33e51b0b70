/*
 * Assembles a Desktop whose parts are shared with the fake, so tests keep scripting and inspecting
 * them after handing the desktop out.
 */
#include "drovane/platform/fake/desktop.h"

namespace drovane::platform::fake {

std::shared_ptr<Desktop> FakeDesktop::desktop() const {
  auto d = std::make_shared<Desktop>();
  d->capture = capture;
  d->power = power;
  d->permissions = permissions;
  d->folder_shower = folder_shower;
  // Each open makes a new source on the same recorder, and destroying that source marks the
  // recorder closed.
  d->open_event_source = [input = input]() -> std::unique_ptr<EventSource> {
    return std::make_unique<RecordingEventSource>(input);
  };
  // Without a pasteboard, every open fails with an error text.
  d->open_pasteboard = [pb = pasteboard]() -> std::expected<std::shared_ptr<Pasteboard>, std::string> {
    if (!pb) return std::unexpected(std::string("no pasteboard"));
    return pb;
  };
  d->environment = [env = environment](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return d;
}

}  // namespace drovane::platform::fake
