#pragma once
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "drovane/core/errors.h"
#include "drovane/core/gate_connection.h"
#include "drovane/core/gate_messages.h"

// The short gate conversations several parts need: which gate serves a key,
// the wait for the peer after a join, and the end notice of a self-remote
// session.
namespace drovane::core {

inline constexpr std::chrono::milliseconds kLookupLimit{10000};
inline constexpr std::chrono::milliseconds kPeerWaitLimit{120000};

// The 32-byte pre-shared key of one native session. Lives in memory only:
// never logged, printed or stored; wiped when dropped.
struct SessionPsk {
  std::array<std::uint8_t, 32> bytes{};
  SessionPsk() = default;
  SessionPsk(const SessionPsk&) = default;
  SessionPsk& operator=(const SessionPsk&) = default;
  ~SessionPsk();
  bool operator==(const SessionPsk&) const = default;
};

// 64 bytes of text, two per key byte: two hexadecimal digits (either case) or
// a plus sign and one digit. Anything else gives nothing.
std::optional<SessionPsk> decode_session_psk(std::string_view text);

struct KeyLookupResult {
  std::string answered_by;            // the gate entry that answered, as given
  std::optional<std::string> server;  // the gate serving the key; none: no such key
};

struct PeerInfo {
  Candidates candidates;
  SessionPsk psk;
  std::string resume;
};

// Asks each gate in order ("wss://{gate}:{port}"), `limit` per gate counted
// from the sent request. Goes on after Signaling and Io errors only.
boost::asio::awaitable<std::expected<KeyLookupResult, CoreError>> lookup_key_on_gates(
    std::vector<std::string> gates, std::string key, std::uint16_t signal_port,
    std::chrono::milliseconds limit = kLookupLimit);

// Waits on a connection where the key was joined; one deadline for the whole
// wait. Pings are answered once each; the connection is left open.
boost::asio::awaitable<std::expected<PeerInfo, CoreError>> wait_for_peer(
    GateConnection& conn, std::chrono::milliseconds limit = kPeerWaitLimit);

// How long the end notice waits for the gate's answering close frame.
inline constexpr std::chrono::milliseconds kNotifyCloseLimit{2000};

// Opens a fresh connection, sends device_session_ended {key} and closes the
// websocket (bounded wait) so the message is not lost to a connection reset.
boost::asio::awaitable<std::expected<void, CoreError>> notify_device_session_ended(std::string url, std::string key);

}  // namespace drovane::core
