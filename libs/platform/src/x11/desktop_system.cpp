#include "drovane/platform/capture.h"
#include "drovane/platform/desktop.h"
#include "drovane/platform/folder_shower.h"
#include "drovane/platform/pasteboard.h"
#include "x11/system_parts.h"

namespace drovane::platform {

std::shared_ptr<Desktop> make_system_desktop() {
  auto d = std::make_shared<Desktop>();
  d->capture = make_x11_capture_backend();
  d->power = make_screen_saver_power();
  d->permissions = make_linux_permissions();
  d->folder_shower = system_folder_shower();
  d->open_event_source = [] { return create_event_source(); };
  d->open_pasteboard = []() -> std::expected<std::shared_ptr<Pasteboard>, std::string> {
    auto pb = open_general_pasteboard();
    if (!pb) return std::unexpected(pb.error());
    return std::shared_ptr<Pasteboard>(std::move(*pb));
  };
  d->environment = process_environment();
  return d;
}

}  // namespace drovane::platform
