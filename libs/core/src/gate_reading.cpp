/*
 * Turns raw gate reads into events. next_server_msg turns a deadline into time left on the
 * reader's clock, asks the reader for one read and classifies it through event_of, which parses
 * text frames into server messages. GateReader lets the clock and source be swapped;
 * ConnectionReader binds them to a live connection and the steady clock.
 */
#include "drovane/core/gate_reading.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <variant>

#include "drovane/base/time.h"
#include "drovane/core/errors.h"

namespace drovane::core {
namespace net = boost::asio;

namespace {

GateEvent event_of(GateRead read) {
  if (std::holds_alternative<ReadTimedOut>(read)) return {GateEvent::TimedOut, std::nullopt, {}};
  if (std::holds_alternative<StreamEnded>(read)) return {GateEvent::Ended, std::nullopt, {}};
  if (auto* failed = std::get_if<ReadFailed>(&read)) return {GateEvent::Ended, std::nullopt, std::move(failed->text)};
  const auto& frame = std::get<GateFrame>(read);
  if (frame.kind == FrameKind::Close) return {GateEvent::Ended, std::nullopt, {}};
  // Binary, ping and pong frames and text that fails to parse all give a default event; the parse
  // error is dropped.
  if (frame.kind != FrameKind::Text) return {};
  auto msg = deserialize_server_msg(frame.payload);
  if (!msg) return {};
  return {GateEvent::Message, std::move(*msg), {}};
}

class ConnectionReader final : public GateReader {
 public:
  explicit ConnectionReader(GateConnection& conn) : conn_(conn) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  net::awaitable<GateRead> next(std::chrono::milliseconds limit) override {
    co_return co_await next_gate_frame(conn_, limit);
  }

 private:
  GateConnection& conn_;
};

}  // namespace

// A ReadFailed text becomes the error; a stream end or close frame carries none and gives "ws
// closed".
CoreError GateEvent::end_error() const { return CoreError::signaling(failure.empty() ? "ws closed" : failure); }

net::awaitable<GateEvent> next_server_msg(GateReader& reader, std::chrono::steady_clock::time_point deadline) {
  const auto left = base::time_left(deadline, reader.now());
  // With no time left the reader is not called at all.
  if (left.count() == 0) co_return GateEvent{GateEvent::TimedOut, std::nullopt, {}};
  GateRead read = co_await reader.next(left);
  co_return event_of(std::move(read));
}

net::awaitable<GateEvent> next_server_msg(GateConnection& conn, std::chrono::steady_clock::time_point deadline) {
  ConnectionReader reader(conn);
  co_return co_await next_server_msg(reader, deadline);
}

}  // namespace drovane::core
