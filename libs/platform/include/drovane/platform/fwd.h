#pragma once
// Names of the platform's objects for headers that only hold or pass them:
// including this in place of desktop.h keeps an edit to a capability header
// (or to desktop.h) from rebuilding every file that merely names the desktop.
namespace drovane::platform {

struct Desktop;
class CaptureBackend;
class DisplayPower;
class EventSource;
class FolderShower;
class Pasteboard;
class Permissions;

}  // namespace drovane::platform
