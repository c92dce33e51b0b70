#pragma once
// The computer a session works on, as one object: screen capture, input
// posting, the pasteboard, display power, permissions, showing a folder and
// the user's standard folders. The app makes the system's one at start-up and
// hands it to whatever reaches the platform; tests hand down fakes
// (fake/desktop.h).
//
// Making the system desktop opens nothing: every piece connects to the window
// system only when first asked, as each did on its own before.
#include <expected>
#include <functional>
#include <memory>
#include <string>

// The pieces are only held here (fwd.h names them); code that uses one
// includes its own header.
#include "drovane/platform/fwd.h"
#include "drovane/platform/user_folders.h"

namespace drovane::platform {

using EventSourceOpener = std::function<std::unique_ptr<EventSource>()>;
using PasteboardOpener = std::function<std::expected<std::shared_ptr<Pasteboard>, std::string>()>;

// Every member is set in a made desktop; its pieces are safe to use from any
// thread as their own headers say, and live as long as the desktop is held.
struct Desktop {
  std::shared_ptr<CaptureBackend> capture{};
  std::shared_ptr<DisplayPower> power{};
  std::shared_ptr<Permissions> permissions{};
  std::shared_ptr<FolderShower> folder_shower{};
  // An event source belongs to one thread, so each input thread opens its own
  // (nothing when it cannot be made).
  EventSourceOpener open_event_source{};
  // The general pasteboard, opened by the clipboard worker on its own thread.
  PasteboardOpener open_pasteboard{};
  // HOME and XDG_CONFIG_HOME, where the user's standard folders are read from.
  EnvLookup environment{};

  std::string user_folder(UserFolder kind) const { return platform::user_folder(kind, environment); }
};

// The system's desktop ($DISPLAY on X11, the process environment).
std::shared_ptr<Desktop> make_system_desktop();

}  // namespace drovane::platform
