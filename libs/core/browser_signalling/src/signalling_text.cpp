/*
 * Small text helpers for the signalling. One compares fingerprint lines to tell an ICE restart
 * from a new browser connection. One cleans browser diagnostics for the log, and two count
 * candidate lines in an SDP. Each is a pure function of its arguments.
 */
#include "drovane/core/signalling_text.h"

#include "drovane/base/text.h"
#include "drovane/base/utf8.h"
#include "drovane/webrtc/sdp.h"

namespace drovane::core {

RecoveryKind classify_recovery_offer(std::string_view offer, std::string_view current_remote) {
  return webrtc::sdp_fingerprint_line(offer) == webrtc::sdp_fingerprint_line(current_remote)
             ? RecoveryKind::IceRestart
             : RecoveryKind::Replacement;
}

std::string clean_diag_text(std::string_view text) {
  // Repairing the text first lets utf8_step walk whole, valid sequences, so a cut never splits a
  // character.
  const std::string valid = base::lossy_utf8(text);
  std::string out;
  std::size_t chars = 0;
  // The limit counts characters, not bytes, and dropped controls still use it up: 3999 'b', a
  // newline and 'cc' keep only the 3999 b's.
  for (std::size_t i = 0; i < valid.size() && chars < kDiagTextLimit;) {
    const auto b = static_cast<unsigned char>(valid[i]);
    const std::size_t len = base::utf8_step(valid, i).length;
    // C0 controls and DEL; C1 controls are U+0080..U+009F (C2 80..C2 9F).
    const bool control =
        b < 0x20 || b == 0x7F || (b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0);
    if (!control) out.append(valid, i, len);
    i += len;
    ++chars;
  }
  return out;
}

std::size_t count_candidate_lines(std::string_view sdp) {
  std::size_t n = 0;
  base::for_each_line(sdp, [&](std::string_view l) { n += l.starts_with("a=candidate:") ? 1 : 0; });
  return n;
}

std::size_t count_lines_mentioning_candidates(std::string_view sdp) {
  std::size_t n = 0;
  base::for_each_line(sdp, [&](std::string_view l) { n += l.find("candidate:") != std::string_view::npos ? 1 : 0; });
  return n;
}

}  // namespace drovane::core
