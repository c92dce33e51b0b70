#pragma once
// Native path establishment: from a 6-digit key to an encrypted UDP path to the
// agent's native viewer. Joins the key at the gate, learns the peer's candidates
// and the session PSK, punches a hole or falls back to the relay, runs the Noise
// handshake over the chosen path and hands back an EstablishedPath.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before awaitable.hpp (Boost 1.74)
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "drovane/core/errors_fwd.h"
#include "drovane/core/gate_requests.h"
#include "drovane/core/relay.h"
#include "drovane/transport/noise.h"
#include "drovane/transport/punch.h"
#include "drovane/transport/stun.h"
#include "drovane/transport/udp_util.h"

namespace drovane::core {

// The target app is always Client (Noise responder); the agent's viewer is Host.
enum class PathRole { Client, Host };
std::string_view role_text(PathRole r);  // "Client" / "Host"

inline constexpr std::chrono::seconds kPunchDeadline{8};
inline constexpr std::chrono::seconds kDirectHandshakeWait{8};
inline constexpr std::chrono::milliseconds kDirectResendInterval{300};
inline constexpr std::chrono::milliseconds kSessionRecvTimeout{200};
inline constexpr std::chrono::milliseconds kHandshakeRetryGap{15};
inline constexpr uint16_t kRelayPort = 9445;

// The program's version and build time as the punch log shows them.
inline constexpr std::string_view kProgramVersion = "1.0.2";
inline constexpr std::string_view kBuildTimeText = "2026-11-30 12:58:37 UTC";

struct EstablishedPath {
  std::string key;
  std::string resume;       // the peer message's resume value, unchanged
  udp::endpoint peer_addr;  // the confirmed peer, or the local relay bridge socket
  transport::NoiseChannel noise;
  std::string_view path;        // "local", "public" or "relay"
  transport::UdpSocket socket;  // blocking, 200 ms receive time-out, buffers tuned
  bool relayed = false;
  // Direct path, responder side: the datagram that answered the peer's
  // handshake message 1 ("DRVNE-HS" + message 2). When all three copies are
  // lost the peer repeats message 1; whoever reads the socket next answers
  // such a datagram from peer_addr with this one (answer_repeated_handshake).
  // Empty on the initiator's side and on a relayed path, where the bridge's
  // downlink answers instead.
  std::vector<uint8_t> handshake_reply;
};

// Sends the cached reply when `datagram` (from `from`) is the peer repeating
// its handshake message 1. Returns true when the datagram was such a repeat
// (and so is no session data).
bool answer_repeated_handshake(const EstablishedPath& path, transport::UdpSocket& sock,
                               std::span<const uint8_t> datagram, const udp::endpoint& from);

// "DRVNE-HS" + payload.
std::vector<uint8_t> build_direct_handshake(std::span<const uint8_t> payload);

// The bytes after the magic; nothing when the datagram is shorter than the
// magic or longer than 2048 bytes.
std::optional<std::span<const uint8_t>> strip_handshake_magic(std::span<const uint8_t> datagram, std::size_t magic_len);

// Sends the datagram, then twice more 15 ms apart; only the first send's error
// counts.
boost::asio::awaitable<boost::system::error_code> send_handshake_with_retry(udp::socket& sock,
                                                                            std::vector<uint8_t> datagram,
                                                                            udp::endpoint to);

struct HandshakeResend {
  std::vector<uint8_t> datagram;
  udp::endpoint to;
};

// Waits (8 s) for a "DRVNE-HS" datagram from `peer` and gives what follows the
// magic. Datagrams from any other source are ignored: the handshake may only
// come from the address the punch confirmed. With `resend`, sends it every
// 300 ms while waiting (the first time 300 ms after the start).
boost::asio::awaitable<std::expected<std::vector<uint8_t>, CoreError>> recv_direct_handshake(
    udp::socket& sock, std::optional<HandshakeResend> resend, udp::endpoint peer,
    std::chrono::milliseconds wait = kDirectHandshakeWait);

// Where the Noise handshake of the native path travels: straight to the
// punched peer, or through the relay with the session header in front of
// every datagram.
struct HandshakeCarrier {
  udp::endpoint to;                  // the punched peer, or the relay
  std::optional<RelayHeader> relay;  // nothing: the direct path
};

struct HandshakeOutcome {
  transport::NoiseChannel noise;
  // The responder's answer to message 1 as the carrier sends it (empty on the
  // initiator's side), for answering a repeated message 1 later.
  std::vector<uint8_t> reply;
};

// The two-message handshake over the carrier. Client (the responder) waits
// for message 1 (through the relay repeating its registration, the header
// alone, every 500 ms) and sends the answer three times, 15 ms apart. Host
// (the initiator) sends message 1 and repeats it until message 2 arrives:
// directly every 300 ms after the first (a failed first send ends the try),
// through the relay at once and every 500 ms.
boost::asio::awaitable<std::expected<HandshakeOutcome, CoreError>> run_native_handshake(udp::socket& sock,
                                                                                        HandshakeCarrier carrier,
                                                                                        SessionPsk psk, PathRole role);

// Noise over the punched socket, then the socket is handed over blocking with
// the session time-out and tuned buffers. Client answers message 1; Host sends
// it and repeats it until message 2 arrives.
boost::asio::awaitable<std::expected<EstablishedPath, CoreError>> finish_direct_path(udp::socket sock,
                                                                                     transport::PunchOutcome punched,
                                                                                     SessionPsk psk, PathRole role,
                                                                                     std::string key,
                                                                                     std::string resume);

// The relay fallback after a failed punch: resolve the relay, run the handshake
// through it and start the loopback bridge. `punch_error` is the display text
// of the punch failure (for the resolution error). A relay name is looked up
// off the caller's strand, inside the relay handshake's 10 s: a name that is
// not resolved in that time ends the call as an unresolvable one.
boost::asio::awaitable<std::expected<EstablishedPath, CoreError>> finish_relay_path(
    udp::socket sock, std::string relay_addr, std::string punch_error, SessionPsk psk, PathRole role, std::string key,
    std::string resume);

// Whole establishment for one try, as the session worker calls it.
boost::asio::awaitable<std::expected<EstablishedPath, CoreError>> establish_native_path(std::string signal_url,
                                                                                        std::string stun_addr,
                                                                                        std::string relay_addr,
                                                                                        std::string key, PathRole role,
                                                                                        bool self_remote);

// Text helpers of the per-try report (exposed for tests).
bool same_public_ip(const udp::endpoint& mine, const udp::endpoint& peer);
std::string unix_time_text(std::chrono::system_clock::time_point t);  // "{secs}.{ms:03}"

struct PathReport {
  int try_number = 1;
  PathRole role = PathRole::Client;
  std::string key;
  udp::endpoint my_public, my_local, peer_public, peer_local;
  bool same_public = false;
  int64_t stun_to_punch_ms = 0;
  std::string punch_start_ts;
  bool self_remote = false;
};
std::string format_path_report(const PathReport& r);
// The [match] and [fire] lines of the punch log (each ending in "\n").
std::string format_match_lines(const PathReport& r);

}  // namespace drovane::core
