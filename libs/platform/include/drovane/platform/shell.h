#pragma once
// Showing a folder to the person at the computer, as the desktop's file manager
// would (Finder on a Mac; the desktop's opener on Linux).
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// In-memory stand-in: records every folder it was asked to show.
class FakeFolderShower final : public FolderShower {
 public:
  std::expected<void, int> show_folder(const std::string& path) override;
  std::vector<std::string> shown() const;
  // A non-zero errno makes every later call fail with it.
  void fail_with(int error);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> shown_;
  int fail_ = 0;
};

}  // namespace drovane::platform
