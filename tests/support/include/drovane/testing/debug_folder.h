#pragma once
// For test programs that read what the WebRTC road writes: a private
// temporary folder with the debug switch on (both are read once per process,
// so this runs before any test), and the app debug log kept in memory.
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/base/log.h"
#include "drovane/testing/files.h"

namespace drovane::testing {

class DebugFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    path() = make_temp_folder("drovane-webrtc");
    setenv("TMPDIR", path().c_str(), 1);
    setenv("DROVANE_DEBUG_LOG", "1", 1);
    base::set_log_function(record);
  }
  void TearDown() override { std::filesystem::remove_all(path()); }

  static std::filesystem::path& path() {
    static std::filesystem::path p;
    return p;
  }
  // A file of the folder, whole ("" when missing).
  static std::string file(std::string_view name) { return read_text(path() / name); }
  // App debug log lines as "tag|message".
  static std::vector<std::string> app_log() {
    std::lock_guard lk(log().mu);
    return log().lines;
  }
  static bool app_log_has(const std::string& line) {
    for (const auto& l : app_log())
      if (l == line) return true;
    return false;
  }

 private:
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  static Log& log() {
    static Log l;
    return l;
  }
  static void record(std::string_view tag, std::string_view message) {
    std::lock_guard lk(log().mu);
    log().lines.push_back(std::string(tag) + "|" + std::string(message));
  }
};

}  // namespace drovane::testing
