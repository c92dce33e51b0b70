#pragma once
// The next message of a gate conversation before a deadline, read the same
// way by every conversation with a gate (requests and their answers, the peer
// wait, the device session, the browser signalling).
//
// Pings need no answer here: the websocket layer answered each one as it read
// it, and a second pong would be one too many. A close frame ends the
// conversation at once: no message can follow it, and the end of the stream
// that the reader gives after it comes only once the gate closes the TCP
// connection, which a gate may hold open.
#include <chrono>
#include <optional>
#include <string>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12

#include <boost/asio/awaitable.hpp>

#include "drovane/core/errors_fwd.h"
#include "drovane/core/gate_connection.h"
#include "drovane/core/gate_messages.h"

namespace drovane::core {

// One item from the gate as a conversation sees it.
struct GateEvent {
  enum Kind {
    Message,   // a server message, in `message`
    Other,     // a frame that is no message (ping, pong, binary, text that is no
               // server message): skipped, but a sign that the gate is there
    TimedOut,  // the deadline passed
    Ended,     // a close frame, the end of the stream or a failure
  };
  Kind kind = Other;
  std::optional<ServerMsg> message;
  std::string failure;  // Ended by a websocket failure: its text; else empty

  // What a conversation reports for Ended: Signaling with "ws closed", or
  // with the failure's text.
  CoreError end_error() const;
};

// Where a conversation reads its frames: a gate connection on the steady
// clock, or a stand-in with a clock of its own (tests).
class GateReader {
 public:
  virtual ~GateReader() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // The next frame within `limit`; ReadTimedOut when none came.
  virtual boost::asio::awaitable<GateRead> next(std::chrono::milliseconds limit) = 0;
};

// The next item before `deadline`. Once the deadline has passed the answer is
// TimedOut even when frames are waiting (they stay for a later read), so a
// gate that keeps sending cannot hold a wait past its deadline.
boost::asio::awaitable<GateEvent> next_server_msg(GateReader& reader, std::chrono::steady_clock::time_point deadline);
boost::asio::awaitable<GateEvent> next_server_msg(GateConnection& conn, std::chrono::steady_clock::time_point deadline);

}  // namespace drovane::core
