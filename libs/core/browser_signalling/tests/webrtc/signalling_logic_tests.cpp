/*
 * Table tests for the pure text helpers, with no link or runtime: the recovery-offer classifier,
 * the diagnostic cleaner and the two candidate-line counters.
 */
#include <gtest/gtest.h>

#include "drovane/core/browser_signalling.h"

using namespace drovane::core;

TEST(RecoveryOffer, SameFingerprintRestartsOtherwiseReplaces) {
  const char* current = "v=0\r\nm=video 9 x 96\r\na=fingerprint:sha-256 AA:BB\r\n";
  struct Case {
    const char* offer;
    const char* remote;
    RecoveryKind want;
  };
  // Equal fingerprint lines give IceRestart, and this includes the case where both are absent. A
  // different hash name counts as a different line, and only the first fingerprint line of each
  // SDP is compared.
  const Case cases[] = {
      {"v=0\r\na=fingerprint:sha-256 AA:BB\r\n", current, RecoveryKind::IceRestart},
      // The value decides, not where the line stands or how lines end.
      {"v=0\na=x\na=fingerprint:sha-256 AA:BB\n", current, RecoveryKind::IceRestart},
      {"v=0\r\na=fingerprint:sha-256 CC:DD\r\n", current, RecoveryKind::Replacement},
      {"v=0\r\na=fingerprint:sha-1 AA:BB\r\n", current, RecoveryKind::Replacement},
      {"v=0\r\n", current, RecoveryKind::Replacement},
      {"v=0\r\na=fingerprint:sha-256 AA:BB\r\n", "v=0\r\n", RecoveryKind::Replacement},
      {"v=0\r\n", "v=0\r\n", RecoveryKind::IceRestart},  // missing in both
      {"v=0\r\na=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-256 EE\r\n", "v=0\r\na=fingerprint:sha-256 AA:BB\r\n",
       RecoveryKind::IceRestart},  // the first line counts
  };
  for (const auto& c : cases) EXPECT_EQ(classify_recovery_offer(c.offer, c.remote), c.want) << c.offer;
}

TEST(DiagText, CutAtCharactersWithoutControls) {
  EXPECT_EQ(clean_diag_text("ice ok"), "ice ok");
  EXPECT_EQ(clean_diag_text("a\tb\r\nc\x1b[31md\x7f"), "abc[31md");
  EXPECT_EQ(clean_diag_text("x\xc2\x85y\xc2\xa0z"), "xy\xc2\xa0z");  // NEL goes, no-break space stays
  EXPECT_EQ(clean_diag_text(std::string("nul\0here", 8)), "nulhere");
  // An invalid byte is replaced by the three-byte replacement character EF BF BD, not dropped.
  EXPECT_EQ(clean_diag_text("bad \xff byte"), "bad \xef\xbf\xbd byte");

  const std::string ascii(5000, 'a');
  // The cut is at 4000 characters, so pure ASCII keeps 4000 bytes.
  EXPECT_EQ(clean_diag_text(ascii), std::string(4000, 'a'));
  // 5000 three-byte characters: the first 4000 of them, 12000 bytes.
  std::string korean;
  for (int i = 0; i < 5000; ++i) korean += "가";
  const std::string cut = clean_diag_text(korean);
  EXPECT_EQ(cut.size(), 12000u);
  EXPECT_EQ(cut, korean.substr(0, 12000));
  // Control characters count towards the 4000 they are cut from.
  std::string mixed(3999, 'b');
  mixed += "\n";
  mixed += "cc";
  EXPECT_EQ(clean_diag_text(mixed), std::string(3999, 'b'));
}

TEST(CandidateLines, Counts) {
  const char* sdp =
      "v=0\r\n"
      "a=candidate:1 1 UDP 2015363327 127.0.0.1 5000 typ host\r\n"
      "a=candidate:2 1 UDP 1679819007 203.0.113.5 5000 typ srflx raddr 127.0.0.1 rport 5000\r\n"
      "a=end-of-candidates\r\n"
      "a=x-note candidate:here\r\n"
      "a=candidate:3 1 UDP 1 127.0.0.1 6000 typ host";
  // The first counter takes only lines starting with a=candidate:, three here; the last one counts
  // without a trailing CRLF. The second also takes a=x-note candidate:here, giving four.
  // a=end-of-candidates has no "candidate:" and is counted by neither.
  EXPECT_EQ(count_candidate_lines(sdp), 3u);
  EXPECT_EQ(count_lines_mentioning_candidates(sdp), 4u);
  EXPECT_EQ(count_candidate_lines(""), 0u);
}
