// The update archive (a zip) as the update server sends it, unpacked the way
// the updater unpacks it: from a file into the stage's "apps" folder. Nothing
// may be written outside that folder, no link inside may point out of it, no
// set-user-ID bit survives, and the limits hold.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "drovane/updater/unpack.h"
#include "fuzz_check.h"

using namespace drovane::updater;
namespace fs = std::filesystem;

namespace {

constexpr UnpackLimits kLimits{.max_total_bytes = 1 << 20, .max_entries = 512};

// A folder of this process in the temporary folder (scripts/fuzz points
// TMPDIR at one of its own in memory): "<cage>/archive.zip" and "<cage>/apps".
// The path is never destroyed, so the exit handler that removes the folder
// still has it, whichever order the exit handlers run in.
const fs::path& cage() {
  static const fs::path* const dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "drovane-fuzz-archive-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return new fs::path(tmpl);
  }();
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ec;
                                        fs::remove_all(*dir, ec);
                                      }) == 0;
  (void)removed_at_exit;
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = cage() / "archive.zip";
  const fs::path apps = cage() / "apps";
  std::error_code ec;
  fs::remove_all(apps, ec);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)unpack_update_archive(archive, apps, kLimits);

  // Only the archive and the apps folder in the cage.
  for (const auto& e : fs::directory_iterator(cage())) FUZZ_CHECK(e.path() == archive || e.path() == apps);
  std::uintmax_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(apps, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
    FUZZ_CHECK((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0);
    const std::string rel = it->path().lexically_relative(apps).generic_string();
    if (S_ISLNK(st.st_mode)) {
      FUZZ_CHECK(link_stays_inside(rel, fs::read_symlink(it->path()).string()));
    } else if (S_ISREG(st.st_mode)) {
      bytes += static_cast<std::uintmax_t>(st.st_size);
    } else {
      FUZZ_CHECK(S_ISDIR(st.st_mode));
    }
  }
  FUZZ_CHECK(bytes <= kLimits.max_total_bytes);
  fs::remove_all(apps, ec);
  return 0;
}
