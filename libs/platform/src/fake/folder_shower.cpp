/*
 * Records each requested path in order under a mutex; after fail_with sets a non-zero errno, calls
 * fail with it and record nothing, and fail_with(0) restores success.
 */
#include "drovane/platform/fake/folder_shower.h"

namespace drovane::platform::fake {

std::expected<void, int> FakeFolderShower::show_folder(const std::string& path) {
  std::lock_guard lk(mu_);
  if (fail_ != 0) return std::unexpected(fail_);
  shown_.push_back(path);
  return {};
}

std::vector<std::string> FakeFolderShower::shown() const {
  std::lock_guard lk(mu_);
  return shown_;
}

void FakeFolderShower::fail_with(int error) {
  std::lock_guard lk(mu_);
  fail_ = error;
}

}  // namespace drovane::platform::fake
