#pragma once
// What the browser road reads from the texts the browser sends through the
// gate (its offers and its "diag:" lines): pure functions of the text, kept
// apart from the signalling loop so they can be tested and fuzzed alone.
#include <cstddef>
#include <string>
#include <string_view>

namespace drovane::core {

inline constexpr std::size_t kDiagTextLimit = 4000;  // characters

// How a recovery offer is followed: the same DTLS fingerprint as the current
// remote description (or none in both) asks for an ICE restart on the
// current connection, another one for a new connection.
enum class RecoveryKind { IceRestart, Replacement };
RecoveryKind classify_recovery_offer(std::string_view offer, std::string_view current_remote);

// A browser's diagnostic text as it may be logged: its first 4000 characters
// (not bytes), without control characters.
std::string clean_diag_text(std::string_view text);

// Lines beginning "a=candidate:", and lines holding "candidate:" anywhere.
std::size_t count_candidate_lines(std::string_view sdp);
std::size_t count_lines_mentioning_candidates(std::string_view sdp);

}  // namespace drovane::core
