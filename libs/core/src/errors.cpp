/*
 * Turns a CoreError into display text: most kinds put their own name before the error's text,
 * while two kinds build a fixed message.
 */
#include "drovane/core/errors.h"

namespace drovane::core {

std::string fmt_core_error(const CoreError& e) {
  switch (e.kind) {
    case CoreErrorKind::Signaling:
      return fmt::format("signaling: {}", e.text);
    case CoreErrorKind::Stun:
      return fmt::format("stun: {}", e.text);
    case CoreErrorKind::Punch:
      return fmt::format("punch: {}", e.text);
    case CoreErrorKind::Crypto:
      return fmt::format("crypto: {}", e.text);
    case CoreErrorKind::Rejected:
      return fmt::format("rejected: {}", e.text);
    case CoreErrorKind::Locked:
      return fmt::format("locked: {}", e.text);
    case CoreErrorKind::BrowserAgentKey:
      return "브라우저 상담원 번호 — WebRTC 경로 필요";
    // This kind ignores the text and shows limit, then count.
    case CoreErrorKind::DeviceLimit:
      return fmt::format("등록 가능한 PC 수(최대 {}대)를 모두 사용 중입니다 (현재 {}대)", e.limit, e.count);
    case CoreErrorKind::Io:
      return fmt::format("io: {}", e.text);
  }
  // Reached only when kind holds a value outside the listed enumerators; the bare text is returned
  // then.
  return e.text;
}

}  // namespace drovane::core
