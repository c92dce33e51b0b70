#include "session/start_error.h"

#include "drovane/core/browser_signalling.h"
#include "drovane/core/errors.h"

namespace drovane::target {

StartError start_error_from(const core::CoreError& e) {
  StartError s{StartErrorKind::Other, core::fmt_core_error(e)};
  // A gate may add to its reason: the code anywhere in it counts (case as it
  // is), the unknown key first when both are there.
  const bool rejected = e.kind == core::CoreErrorKind::Rejected;
  if (rejected && e.text.find(kReasonUnknownKey) != std::string::npos)
    s.kind = StartErrorKind::UnknownKey;
  else if (rejected && e.text.find(kReasonWaitEnded) != std::string::npos)
    s.kind = StartErrorKind::WaitEnded;
  else if (e.kind == core::CoreErrorKind::Signaling && e.text == core::kOfferWaitTimeoutText)
    s.kind = StartErrorKind::NoOffer;
  return s;
}

StartError no_connection_error() { return {StartErrorKind::NoConnection, "상담원과 연결하지 못했습니다."}; }

}  // namespace drovane::target
