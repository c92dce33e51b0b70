/*
 * Fetches, checks and stages an update. The signed envelope is fetched from the base URL and
 * compared with the installed executables; when it names a newer build, the archive is downloaded,
 * matched against its listed size and SHA-256, written into a fresh stage folder and unpacked. The
 * unpacked executables are then checked against the same envelope and their bundles' code seals
 * verified. The stage is created and flocked under the bundle lock before anything is written to
 * it, the flock travels in the returned StagedUpdate, and any failure after that point removes the
 * stage.
 */
#include "drovane/updater/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "drovane/base/fd_io.h"
#include "drovane/base/process.h"
#include "drovane/base/text.h"
#include "drovane/base/utf8.h"
#include "drovane/updater/bundle.h"
#include "drovane/updater/staging.h"

namespace drovane::updater {
namespace fs = std::filesystem;
namespace {

// E.g. bundle "X.app" and name "X" give "X.app/Contents/MacOS/X".
fs::path executable_in(const fs::path& bundle, std::string_view name) {
  return bundle / "Contents" / "MacOS" / fs::path(name);
}

std::expected<void, std::string> write_archive(const fs::path& path, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  bool ok = base::write_all(fd, bytes);
  int e = errno;
  // A failing close counts only when the write succeeded, so the first error's errno is reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(e)));
  return {};
}

// Each check in this process gets a stage folder of its own: the watcher and
// a check before a launch may run at the same time, and must not unpack into
// or remove each other's stage.
fs::path next_stage_dir(const fs::path& staging) {
  static std::atomic<unsigned> counter{0};
  // Process ID plus a per-process counter, e.g. the third check in process 412 gets "stage-412-2".
  return staging / fmt::format("stage-{}-{}", ::getpid(), counter.fetch_add(1));
}

}  // namespace

// An override wins over the environment; an environment value that is not valid UTF-8 is ignored,
// and a missing or blank value gives the default. A trailing slash is added when missing, e.g.
// "x/u" becomes "x/u/".
std::string update_base_url(const std::optional<std::string>& override_base) {
  std::optional<std::string> value = override_base;
  if (!value) {
    const char* env = std::getenv(kUpdateBaseEnv);
    if (env != nullptr && !base::utf8_error(env)) value = env;
  }
  if (!value || base::trim_white_space(*value).empty()) return std::string(kDefaultUpdateBase);
  std::string out = *value;
  if (out.back() != '/') out += '/';
  return out;
}

// Target first, service second, each named by its executable.
std::vector<ExecutablePair> executable_pairs(const fs::path& target_app, const fs::path& service_app) {
  return {{std::string(kTargetExecutable), executable_in(target_app, kTargetExecutable)},
          {std::string(kServiceExecutable), executable_in(service_app, kServiceExecutable)}};
}

std::expected<UpdateOutcome, std::string> fetch_and_verify_update(const UpdateTargets& targets, const std::string& base,
                                                                  const UpdateLimits& limits,
                                                                  const VerifySettings& settings) {
  // A key in settings replaces the one update_public_key gives.
  PublicKey key;
  if (settings.key) {
    key = *settings.key;
  } else {
    auto k = update_public_key();
    if (!k) return std::unexpected(k.error());
    key = *k;
  }

  auto text =
      fetch_update_url(base + std::string(kEnvelopeName), kMaxEnvelopeBytes, limits.manifest_timeout, settings.fetch);
  if (!text) return std::unexpected(text.error());
  // The first check compares the installed executables and this build's stamp with the envelope.
  auto verdict =
      check_update_envelope(*text, executable_pairs(targets.target_app, targets.service_app), build_stamp(), key);
  if (!verdict) return std::unexpected(verdict.error());
  if (std::holds_alternative<EnvelopeUpToDate>(*verdict)) return UpToDate{};
  if (std::holds_alternative<EnvelopeInstalledNewer>(*verdict)) return InstalledNewer{};
  const auto& update = std::get<EnvelopeUpdate>(*verdict);
  const FileEntry& archive_entry = update.archive;

  // The declared size is refused before downloading; the download itself is capped as well.
  if (archive_entry.size > kMaxArchiveBytes)
    return std::unexpected(fmt::format("{}: 너무 큼({}바이트)", archive_entry.name, archive_entry.size));
  auto archive = fetch_update_url(base + archive_entry.name, kMaxArchiveBytes, limits.download_timeout, settings.fetch);
  if (!archive) return std::unexpected(archive.error());
  if (archive->size() != archive_entry.size || sha256_hex(*archive) != archive_entry.sha256)
    return std::unexpected(fmt::format("{}: 받은 내용이 목록과 다름({}바이트, 목록 {}바이트)", archive_entry.name,
                                       archive->size(), archive_entry.size));

  fs::path staging;
  if (settings.staging_dir) {
    staging = *settings.staging_dir;
  } else {
    auto s = update_staging_dir();
    if (!s) return std::unexpected(s.error());
    staging = *s;
  }
  const fs::path stage = next_stage_dir(staging);
  // Shared ownership of the stage's flocked hold file; while any copy lives, stage_held reports
  // the stage as held.
  std::shared_ptr<base::UniqueFd> hold;
  {
    // Made and held under the bundle lock: a clean-up in another process
    // never sees this stage unheld.
    auto lock = lock_bundles();
    auto held = make_held_stage(stage);
    if (!held) return std::unexpected(held.error());
    hold = std::move(*held);
  }

  // Removes the whole stage, archive and unpacked files together.
  auto fail = [&](std::string error) -> std::expected<UpdateOutcome, std::string> {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    return std::unexpected(std::move(error));
  };

  const fs::path archive_path = stage / kArchiveName;
  if (auto w = write_archive(archive_path, *archive); !w) return fail(w.error());
  // Releases the downloaded bytes before unpacking, since the archive is now on disk.
  archive->clear();
  archive->shrink_to_fit();
  const fs::path apps = stage / "apps";
  if (auto u = unpack_update_archive(archive_path, apps, settings.unpack); !u) return fail(u.error());

  auto new_target = find_app_bundles(apps, kTargetExecutable);
  if (!new_target) return fail("묶음에 Drovane.app 없음");
  auto new_service = find_app_bundles(apps, kServiceExecutable);
  if (!new_service) return fail("묶음에 설정 앱 없음");

  // Checked again against the unpacked executables with stamp 0; only EnvelopeUpToDate is
  // accepted, which here means their fingerprints match the envelope.
  auto again = check_update_envelope(*text, executable_pairs(*new_target, *new_service), 0, key);
  if (!again) return fail(again.error());
  if (!std::holds_alternative<EnvelopeUpToDate>(*again)) return fail("묶음 안 실행 파일이 목록 지문과 다름");

  for (const fs::path* bundle : {&*new_target, &*new_service}) {
    // The executable name is chosen by comparing the bundle's address.
    const auto exe = bundle == &*new_target ? kTargetExecutable : kServiceExecutable;
    if (auto sealed = verify_bundle_seal(*bundle, exe); !sealed)
      return fail(fmt::format("{} 코드 서명 확인 실패: {}", bundle->string(), sealed.error()));
  }

  StagedUpdate staged;
  staged.version = update.version;
  staged.stage_dir = stage;
  staged.new_target_app = *new_target;
  staged.new_service_app = *new_service;
  staged.target_sha256 = update.manifest.find(kTargetExecutable)->sha256;
  staged.service_sha256 = update.manifest.find(kServiceExecutable)->sha256;
  // The stage stays held for as long as the returned StagedUpdate, or any copy of its hold, lives.
  staged.hold = std::move(hold);
  return staged;
}

}  // namespace drovane::updater
