#pragma once
// One update check: envelope, archive, unpacking and the checks of the staged
// bundles. Every error is a ready-to-show Korean sentence; callers add their
// own prefix.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drovane/base/unique_fd.h"
#include "drovane/updater/fetch.h"
#include "drovane/updater/manifest.h"
#include "drovane/updater/unpack.h"

namespace drovane::updater {

inline constexpr const char* kUpdateBaseEnv = "DROVANE_UPDATE_BASE";
inline constexpr std::string_view kDefaultUpdateBase = "https://updates.drovane.example/download/";
inline constexpr std::string_view kTargetAppPath = "/Applications/Drovane.app";

// The installed bundles.
struct UpdateTargets {
  std::filesystem::path service_app;  // holds the running service host executable
  std::filesystem::path target_app;   // "/Applications/Drovane.app"
};

// Overall time of one download each; none means no limit.
struct UpdateLimits {
  std::optional<std::chrono::milliseconds> manifest_timeout;
  std::optional<std::chrono::milliseconds> download_timeout;
};

struct UpToDate {};
struct InstalledNewer {};
struct StagedUpdate {
  std::string version;
  std::filesystem::path stage_dir;
  std::filesystem::path new_target_app;
  std::filesystem::path new_service_app;
  // The manifest's digests of the two executables, checked again just before
  // the swap.
  std::string target_sha256;
  std::string service_sha256;
  // Keeps the stage this process's own while any copy of the outcome lives:
  // an exclusive flock on the stage's ".held" file, which a clean-up in any
  // process respects.
  std::shared_ptr<base::UniqueFd> hold;
};
using UpdateOutcome = std::variant<UpToDate, InstalledNewer, StagedUpdate>;

// The override when given, else DROVANE_UPDATE_BASE (ignored when not UTF-8);
// none, or blanks only, gives the default base. A value is used as written,
// with "/" appended when it does not end in one.
std::string update_base_url(const std::optional<std::string>& override_base);

// ("Drovane", target/Contents/MacOS/Drovane), ("drovane-service", service/Contents/MacOS/drovane-service).
std::vector<ExecutablePair> executable_pairs(const std::filesystem::path& target_app,
                                             const std::filesystem::path& service_app);

// What a check may be told besides the Part's arguments; the defaults are the
// real ones (the key from update_public_key, the staging folder from HOME).
struct VerifySettings {
  std::optional<PublicKey> key;
  std::optional<std::filesystem::path> staging_dir;
  FetchOptions fetch;
  UnpackLimits unpack;
};

std::expected<UpdateOutcome, std::string> fetch_and_verify_update(const UpdateTargets& targets, const std::string& base,
                                                                  const UpdateLimits& limits,
                                                                  const VerifySettings& settings = {});

}  // namespace drovane::updater
