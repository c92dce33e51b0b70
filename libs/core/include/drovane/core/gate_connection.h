#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "drovane/core/errors_fwd.h"
#include "drovane/core/gate_messages.h"

// One websocket connection to one gate (TLS for "wss", plain TCP for "ws").
//
// The connection keeps a single read outstanding for its whole life, so pings
// are answered by the websocket layer as soon as they arrive and a read time-out
// never has to cancel (and so break) the websocket stream: `next_gate_frame`
// only waits on what that reader has queued. What it queues is bounded in
// frames and in bytes; beyond that it pauses until the caller takes some, and
// pings and pongs that still come in the meantime are answered (pings) but
// not queued.
//
// A connection belongs to the task that opened it. Its sockets, timers and
// completion handlers use the executor that task runs on, so on a runtime of
// several threads that executor must be a strand of the task's own
// (co_spawn(asio::make_strand(io), ...)): the reader's handlers then never run
// beside the task's own reads and writes.
//
// Gate certificates are verified (chain and host name) against the system trust
// store plus the PEM file named by DROVANE_GATE_CA; both are read once and
// read again when DROVANE_GATE_CA names another file or the file changes.
namespace drovane::core {

inline constexpr std::string_view kGateCaEnv = "DROVANE_GATE_CA";
inline constexpr std::chrono::milliseconds kTcpConnectLimit{3000};
inline constexpr std::chrono::milliseconds kHandshakeLimit{10000};
// Every write to a gate gives up after this long (the order of the gates'
// ping interval): a gate that stops reading is a dead gate. The connection is
// then closed under the write, which fails with the time-out, and every later
// read gives the failure.
inline constexpr std::chrono::milliseconds kGateWriteLimit{15000};

enum class FrameKind : std::uint8_t { Text, Binary, Ping, Pong, Close };

struct GateFrame {
  FrameKind kind = FrameKind::Text;
  std::string payload;                      // text, binary bytes, ping/pong payload, close reason
  std::optional<std::uint16_t> close_code;  // Close only, when the gate gave one

  static GateFrame text(std::string t) { return {FrameKind::Text, std::move(t), std::nullopt}; }
  static GateFrame ping(std::string p) { return {FrameKind::Ping, std::move(p), std::nullopt}; }
  static GateFrame pong(std::string p) { return {FrameKind::Pong, std::move(p), std::nullopt}; }
  static GateFrame close(std::optional<std::uint16_t> code = std::nullopt, std::string reason = {}) {
    return {FrameKind::Close, std::move(reason), code};
  }
};

// What one `next_gate_frame` gives.
struct StreamEnded {};
struct ReadFailed {
  std::string text;
};
struct ReadTimedOut {};
using GateRead = std::variant<GateFrame, StreamEnded, ReadFailed, ReadTimedOut>;

class GateConnection {
 public:
  struct Impl;
  GateConnection() = default;
  explicit GateConnection(std::shared_ptr<Impl> impl);
  GateConnection(GateConnection&&) noexcept = default;
  GateConnection& operator=(GateConnection&& other) noexcept;
  GateConnection(const GateConnection&) = delete;
  GateConnection& operator=(const GateConnection&) = delete;
  // Closes the TCP connection at once, without a websocket closing handshake.
  ~GateConnection();

  bool is_open() const { return impl_ != nullptr; }
  Impl& impl() const { return *impl_; }

 private:
  void drop() noexcept;
  std::shared_ptr<Impl> impl_;
};

// Prepares the TLS configuration that gate connections share (reading the
// system trust store takes tens of milliseconds): start-up calls it on a
// thread of its own so the first connection finds it ready.
void prepare_gate_tls();

// "ws connect: {}" around the given text.
CoreError format_ws_connect_error(std::string_view text);

// URL parse, resolve, per-address TCP connect (3 s) and TLS + websocket
// handshakes (10 s together); only the last address's failure is reported.
// A host name is looked up off the caller's strand, for as long as the
// system's resolver may take (transport::name_lookup_limit): a lookup still
// running by then fails the opening with "{host}: 이름 풀이 시간 초과". The
// first connect's 3 s start once the name is known.
boost::asio::awaitable<std::expected<GateConnection, CoreError>> connect_gate_socket(std::string url);

// The entry used by every gate conversation: connect_gate_socket unchanged.
boost::asio::awaitable<std::expected<GateConnection, CoreError>> open_gate_connection(std::string url);

// Writes the message as one text frame and flushes; Signaling with the
// websocket layer's text on failure.
boost::asio::awaitable<std::expected<void, CoreError>> send_client_msg(GateConnection& conn, const ClientMsg& msg);

// Sends one ping, pong or close frame. A pong answering a ping that the
// websocket layer has already answered on its own is not sent again, so the
// gate gets one pong per ping. A close waits a short while for the gate's
// answering close frame and then gives up on it.
boost::asio::awaitable<std::expected<void, std::string>> send_gate_frame(GateConnection& conn, GateFrame frame);

// The time limit of the writes that follow (kGateWriteLimit until set); a
// caller with deadlines of its own sets it before each write.
void set_gate_write_limit(GateConnection& conn, std::chrono::milliseconds limit);

// Waits at most `limit` for the next frame. Zero gives the time-out at once
// unless a frame is already waiting. After the end of the stream or a failure
// every further read gives the same again.
boost::asio::awaitable<GateRead> next_gate_frame(GateConnection& conn, std::chrono::milliseconds limit);

// Payload bytes the reader has queued and the caller not yet taken.
std::size_t queued_frame_bytes(const GateConnection& conn);

// A websocket closing handshake bounded by `limit`, then the TCP connection is
// closed; for conversations whose last message must not be lost to a reset.
boost::asio::awaitable<void> close_gate_connection(GateConnection& conn, std::chrono::milliseconds limit);

}  // namespace drovane::core
