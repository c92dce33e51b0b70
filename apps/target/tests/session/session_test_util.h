#pragma once
// Helpers shared by the session tests: a recording sink, a private temporary
// folder with the debug log switched on, and reading that log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "session/sinks.h"

namespace drovane::target::testing {

struct SentMessage {
  uint8_t channel;
  std::vector<uint8_t> bytes;
  bool operator==(const SentMessage&) const = default;
};

class RecordingSink final : public DataSink {
 public:
  void send(uint8_t channel, std::span<const uint8_t> message) override {
    std::lock_guard lk(mu_);
    sent_.push_back({channel, std::vector<uint8_t>(message.begin(), message.end())});
  }
  std::vector<SentMessage> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SentMessage> sent_;
};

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
      std::string tmpl =
          (std::filesystem::temp_directory_path() / "drovane-session-XXXXXX").string();
      dir_ = ::mkdtemp(tmpl.data());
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
  std::string log() const {
    std::ifstream in(dir_ / "drovane-debug.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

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
