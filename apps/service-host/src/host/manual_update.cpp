/*
 * Runs --update-now. It finds the app bundle that holds this executable and refuses with
 * kNotInstalledText and exit code 1 unless that bundle sits directly in /Applications; otherwise
 * it returns the updater's exit code.
 */
#include "host/manual_update.h"

#include <cstdio>

#include <fmt/format.h>

#include "drovane/base/process.h"
#include "update/update_seams.h"

namespace drovane::service {

int run_manual_update(const std::optional<std::string>& base_override) {
  const auto bundle = base::enclosing_app_bundle(base::executable_path());
  if (!bundle || bundle->parent_path() != std::filesystem::path("/Applications")) {
    fmt::print("{}\n", kNotInstalledText);
    std::fflush(stdout);
    return 1;
  }
  return update_installed_apps_now(*bundle, base_override);
}

}  // namespace drovane::service
