#pragma once
// In-memory stand-in for showing a folder: records every folder it was asked
// to show.
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "drovane/platform/folder_shower.h"

namespace drovane::platform::fake {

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

}  // namespace drovane::platform::fake
