#include "session_parts/start_error.h"

#include <fmt/format.h>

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

std::string user_message_for_error(const StartError& error) {
  switch (error.kind) {
    case StartErrorKind::UnknownKey:
      return "상담원 번호를 찾을 수 없습니다. 번호를 다시 확인하거나 상담원에게 새 번호를 받아 주세요.";
    case StartErrorKind::WaitEnded:
      return "상담원이 연결 대기를 끝냈습니다. 상담원에게 새 번호를 받아 주세요.";
    case StartErrorKind::NoOffer:
      return "상담원이 연결을 시작하지 않았습니다. 상담원에게 확인한 뒤 다시 시도해 주세요.";
    case StartErrorKind::NoConnection:
    case StartErrorKind::Other:
      break;
  }
  return fmt::format("연결 실패: {}", error.text);
}

}  // namespace drovane::target
