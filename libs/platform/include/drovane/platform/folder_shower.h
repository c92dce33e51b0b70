#pragma once
// Showing a folder to the person at the computer, as the desktop's file manager
// would (Finder on a Mac; the desktop's opener on Linux).
#include <expected>
#include <memory>
#include <string>

namespace drovane::platform {

class FolderShower {
 public:
  virtual ~FolderShower() = default;
  // Starts the viewer for an absolute folder path and returns without waiting
  // for it; the error is an errno value.
  virtual std::expected<void, int> show_folder(const std::string& path) = 0;
};

// The desktop's opener: /usr/bin/xdg-open on Linux.
inline constexpr const char* kSystemFolderOpener = "/usr/bin/xdg-open";
std::shared_ptr<FolderShower> system_folder_shower();

// Runs `program` (an absolute path; never looked up in PATH) with the folder as
// its only argument, standard streams on /dev/null, without a shell. A detached
// thread reaps the child.
std::shared_ptr<FolderShower> program_folder_shower(std::string program);

}  // namespace drovane::platform
