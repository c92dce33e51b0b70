/*
 * Tests the debug-file writers, each run with TMPDIR pointed at a private folder so the files land
 * where they can be read back. The DROVANE_DEBUG_LOG switch is read once per process. The punch
 * log and path report are written whatever the switch says. The WebRTC state log and SDP copies
 * appear only when the switch was set at that first read. A folder that cannot be written makes
 * every writer do nothing, without throwing.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "drovane/core/debug_files.h"
#include "drovane/testing/files.h"
#include "drovane/testing/regex.h"

namespace fs = std::filesystem;
using namespace drovane::core;

namespace {
using drovane::testing::read_text;

// A private folder TMPDIR names while it lives.
struct TempFolder {
  drovane::testing::TempFolder folder{"drovane-core"};
  // Binds to the folder's path, so `folder` must stay declared above it and be constructed first.
  const fs::path& dir = folder.path();
  TempFolder() { setenv("TMPDIR", dir.c_str(), 1); }
  // Removes TMPDIR rather than restoring any earlier value.
  ~TempFolder() { unsetenv("TMPDIR"); }
};
}  // namespace

// Each process decides the switch once; these run as separate test processes.
TEST(CoreDebugFiles, SwitchOffStillWritesPunchAndPathOnly) {
  // Cleared before the first write so the once-per-process switch is read as off.
  unsetenv("DROVANE_DEBUG_LOG");
  TempFolder t;
  append_punch_log("[punch] a");
  append_punch_log("[punch] b");
  // Each write_path_report replaces the file, so only "try 2" survives; append_path_report then
  // adds "relay" after it.
  write_path_report("try 1\n");
  write_path_report("try 2\n");
  append_path_report("relay\n");
  append_webrtc_state_log("state");
  dump_debug_file("drovane_offer.sdp", "v=0");
  // Switching on later changes nothing for this process.
  setenv("DROVANE_DEBUG_LOG", "1", 1);
  append_webrtc_state_log("state");
  unsetenv("DROVANE_DEBUG_LOG");
  EXPECT_EQ(read_text(t.dir / "drovane_punch.txt"), "[punch] a\n[punch] b\n");
  EXPECT_EQ(read_text(t.dir / "drovane_path.txt"), "try 2\nrelay\n");
  EXPECT_FALSE(fs::exists(t.dir / "drovane_webrtc_state.log"));
  EXPECT_FALSE(fs::exists(t.dir / "drovane_offer.sdp"));
}

TEST(CoreDebugFiles, SwitchOnWritesStateLogAndSdpCopies) {
  // The variable is set, though to an empty value, and the test expects the debug files to be
  // written.
  setenv("DROVANE_DEBUG_LOG", "", 1);
  TempFolder t;
  append_webrtc_state_log("ice connected");
  dump_debug_file("drovane_offer.sdp", "first");
  dump_debug_file("drovane_offer.sdp", "second");
  dump_debug_file("../escape.sdp", "no");
  std::string log = read_text(t.dir / "drovane_webrtc_state.log");
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d ice connected\n)"))) << log;
  EXPECT_EQ(read_text(t.dir / "drovane_offer.sdp"), "second");
  EXPECT_FALSE(fs::exists(t.dir.parent_path() / "escape.sdp"));
}

TEST(CoreDebugFiles, UnwritableFolderIsSilent) {
  // Points at a folder that does not exist; the writers must neither create it nor fail loudly.
  setenv("TMPDIR", "/nonexistent/drovane", 1);
  append_punch_log("x");
  write_path_report("y");
  unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists("/nonexistent/drovane"));
}
