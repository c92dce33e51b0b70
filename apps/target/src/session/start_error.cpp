#include "session/start_error.h"

#include "drovane/core/browser_signalling.h"

namespace drovane::target {

StartError start_error_from(const core::CoreError& e) {
  StartError s{StartErrorKind::Other, core::fmt_core_error(e)};
  if (e.kind == core::CoreErrorKind::Rejected && e.text == kReasonUnknownKey)
    s.kind = StartErrorKind::UnknownKey;
  else if (e.kind == core::CoreErrorKind::Rejected && e.text == kReasonWaitEnded)
    s.kind = StartErrorKind::WaitEnded;
  else if (e.kind == core::CoreErrorKind::Signaling && e.text == core::kOfferWaitTimeoutText)
    s.kind = StartErrorKind::NoOffer;
  return s;
}

StartError no_connection_error() { return {StartErrorKind::NoConnection, "상담원과 연결하지 못했습니다."}; }

}  // namespace drovane::target
