#pragma once
// UDP hole punching with the DRVNE marker datagrams, and the probe exchange that
// proves a punched path carries data both ways.
#include <functional>
#include <vector>

#include "drovane/transport/udp_util.h"

namespace drovane::transport {

inline constexpr std::string_view kPunchMarker = "DRVNE-PUNCH";
inline constexpr std::string_view kAckMarker = "DRVNE-ACK";
inline constexpr std::string_view kProbeMarker = "DRVNE-PROBE";
inline constexpr std::string_view kHandshakeMagic = "DRVNE-HS";

inline constexpr std::chrono::milliseconds kPunchRoundInterval{200};
inline constexpr std::chrono::milliseconds kVerifyWindow{1500};
inline constexpr std::chrono::milliseconds kProbeInterval{150};
inline constexpr std::chrono::milliseconds kEarlyProbeGap{30};

// The error of STUN and punching; punching gives only Punch.
struct TransportError {
  enum class Kind { Stun, Signaling, Punch, Io };
  Kind kind;
  std::string text;
};
// "STUN error: {}", "signaling error: {}", "hole punch failed: {}", "io error: {}".
std::string format_transport_error(const TransportError& e);

struct PunchOutcome {
  udp::endpoint addr;
  std::string_view label;  // "local" or "public"
};

// What a received datagram is to punching and to the probe exchange: PUNCH and
// PROBE count by their prefix, ACK only as the exact marker; anything else is
// Other.
enum class PunchDatagram { Punch, Ack, Probe, Other };
PunchDatagram classify_punch_datagram(std::span<const uint8_t> datagram);

// "local" when `addr` is the peer's local candidate, else "public" (also for an
// address that is neither candidate).
std::string_view matched_candidate_label(const udp::endpoint& addr, const udp::endpoint& peer_public,
                                         const udp::endpoint& peer_local);

// The punch log sink; the connection core passes its punch-file writer.
using PunchLog = std::function<void(std::string_view line)>;

// The send targets: the peer's local address only when local_only, else local
// then public, without duplicates.
std::vector<udp::endpoint> punch_targets(const udp::endpoint& peer_public, const udp::endpoint& peer_local,
                                         bool local_only);

boost::asio::awaitable<std::expected<PunchOutcome, TransportError>> run_punch_attempt(
    std::chrono::milliseconds deadline, udp::socket& sock, udp::endpoint peer_public, udp::endpoint peer_local,
    bool local_only, PunchLog log);

// True when `addr` answered a probe within 1.5 s (two-way), false otherwise.
boost::asio::awaitable<bool> verify_punched_path(udp::socket& sock, udp::endpoint addr, PunchLog log);

// The wall-clock form of the punch start line: "HH:MM:SS.mmm (epoch S.mmm)" in
// UTC+9, or "?" before 1970.
std::string punch_clock_text(std::chrono::system_clock::time_point t);

}  // namespace drovane::transport
