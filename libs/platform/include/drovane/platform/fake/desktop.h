#pragma once
// A desktop made of the in-memory fakes, for tests: each piece stays reachable
// with its own type so the test can script it and read what it recorded, and
// desktop() gives the object the code under test is handed.
#include <map>
#include <memory>
#include <string>

#include "drovane/platform/capture_fake.h"
#include "drovane/platform/desktop.h"
#include "drovane/platform/fake/folder_shower.h"
#include "drovane/platform/fake/input.h"
#include "drovane/platform/fake/pasteboard.h"
#include "drovane/platform/fake/permissions.h"
#include "drovane/platform/fake/power.h"

namespace drovane::platform::fake {

struct FakeDesktop {
  std::shared_ptr<FakeCaptureBackend> capture = std::make_shared<FakeCaptureBackend>();
  std::shared_ptr<FakeDisplayPower> power = std::make_shared<FakeDisplayPower>();
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
  std::shared_ptr<FakeFolderShower> folder_shower = std::make_shared<FakeFolderShower>();
  // Every event source the desktop opens posts here.
  std::shared_ptr<EventRecorder> input = std::make_shared<EventRecorder>();
  // The one pasteboard every open gives; none makes opening fail.
  std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
  // What the desktop's environment answers (HOME, XDG_CONFIG_HOME).
  std::map<std::string, std::string> environment;

  // The desktop over these pieces. Later changes to the members above are
  // not seen by a desktop made earlier, but changes inside the pieces are.
  std::shared_ptr<Desktop> desktop() const;
};

}  // namespace drovane::platform::fake
