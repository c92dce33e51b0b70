#pragma once
// Helpers shared by the session tests: the recording sink, a private
// temporary folder with the debug log switched on, and reading that log.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/testing/files.h"
#include "drovane/testing/recording_sink.h"
#include "session_parts/sinks_fwd.h"

namespace drovane::target::testing {

using drovane::testing::RecordingSink;
using drovane::testing::SentMessage;

// Points TMPDIR at a fresh folder and switches the app debug log on, for this
// process and any death-test child it starts.
class DebugLogDir {
 public:
  DebugLogDir() {
    // A threadsafe death test re-runs the test body in a fresh process: there
    // the folder of the parent is reused, so both look at one log.
    if (const char* inherited = std::getenv("DROVANE_SESSION_TEST_DIR")) {
      dir_ = inherited;
      owner_ = false;
    } else {
      dir_ = drovane::testing::make_temp_folder("drovane-session", std::filesystem::temp_directory_path());
      ::setenv("DROVANE_SESSION_TEST_DIR", dir_.c_str(), 1);
    }
    ::setenv("TMPDIR", dir_.c_str(), 1);
    ::setenv("DROVANE_DEBUG_LOG", "1", 1);
  }
  ~DebugLogDir() {
    if (!owner_) return;
    ::unsetenv("DROVANE_SESSION_TEST_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::string log() const { return drovane::testing::read_text(dir_ / "drovane-debug.log"); }

 private:
  std::filesystem::path dir_;
  bool owner_ = true;
};

inline std::vector<uint8_t> B(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

}  // namespace drovane::target::testing
