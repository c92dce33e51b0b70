#pragma once
// The installed Mac of the tests that run the real program from
// /Applications of a private root (tests/tools/in-app-root): where the
// package puts the two bundles and its receipt.
#include <filesystem>
#include <string>

#include "drovane/updater/bundle.h"
#include "fixtures/update_fixtures.h"

namespace drovane::service::installed_root {

inline const std::filesystem::path kApps("/Applications");
inline const std::filesystem::path kServiceApp = kApps / "Drovane Service.app";
inline const std::filesystem::path kServiceExe = kServiceApp / "Contents/MacOS/drovane-service";
inline const std::filesystem::path kTargetApp = kApps / "Drovane.app";
inline const std::filesystem::path kReceipt =
    std::filesystem::path(drovane::updater::kReceiptsDir) / "kr.co.quillbex.drovane.host.plist";

// Nothing installed: /Applications and the receipts emptied.
inline void clear() {
  for (const auto& e : std::filesystem::directory_iterator(kApps)) std::filesystem::remove_all(e.path());
  for (const auto& e : std::filesystem::directory_iterator(drovane::updater::kReceiptsDir))
    std::filesystem::remove_all(e.path());
}

// The service host's package receipt, as pkgutil finds it.
inline void write_receipt() {
  drovane::updater::testing::write_file(
      kReceipt,
      "<plist><dict><key>PackageIdentifier</key><string>kr.co.quillbex.drovane.host</string>"
      "</dict></plist>\n");
}

}  // namespace drovane::service::installed_root
