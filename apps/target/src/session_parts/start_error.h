#pragma once
// Why a session attempt ended before its session ran, on either road. Callers
// branch on `kind`; `text` is what the log shows (the connection core's error
// in its text form, or the road's own sentence).
#include <cstdint>
#include <string>

#include "drovane/core/errors_fwd.h"

namespace drovane::target {

enum class StartErrorKind : std::uint8_t {
  UnknownKey,    // the gate knows no open key of that number
  WaitEnded,     // the agent stopped waiting for the customer
  NoOffer,       // the browser agent never started the connection
  NoConnection,  // the WebRTC signalling ended without a connection
  Other,
};

struct StartError {
  StartErrorKind kind = StartErrorKind::Other;
  std::string text;
};

// The gate's refusal reasons the customer is told about apart.
inline constexpr std::string_view kReasonUnknownKey = "unknown_or_closed_key";
inline constexpr std::string_view kReasonWaitEnded = "session_ended";

// The kind of a connection-core error: the gate's refusals by the code in
// their reason,
// the browser signalling's offer wait by its time-out; everything else Other.
StartError start_error_from(const core::CoreError& e);

// The WebRTC road's signalling ended without delivering a connection.
StartError no_connection_error();

// The user's message for a failed attempt, by the error's kind; the text of
// an error of no particular kind is shown after "연결 실패: ".
std::string user_message_for_error(const StartError& error);

}  // namespace drovane::target
