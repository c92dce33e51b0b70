#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "drovane/core/errors_fwd.h"
#include "drovane/core/gate_connection.h"
#include "drovane/core/gate_messages.h"
#include "drovane/core/session_psk.h"

// The short gate conversations several parts need: which gate serves a key,
// the wait for the peer after a join, and the end notice of a self-remote
// session.
namespace drovane::core {

inline constexpr std::chrono::milliseconds kLookupLimit{10000};
inline constexpr std::chrono::milliseconds kPeerWaitLimit{120000};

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
