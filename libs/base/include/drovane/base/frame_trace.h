#pragma once
// Where each picture of the screen spends its time on the way out of the app,
// for benchmarks: the capture, the encoder, the road's queue and send task and
// the points of the WebRTC stack it passes, each stamped on CLOCK_MONOTONIC
// (the clock another process on the machine reads as well, so a benchmark
// can put its own moments beside these).
//
// Off unless the environment sets DROVANE_FRAME_TRACE when the process asks
// first; off, frame_tracer() is nothing and the callers stamp nothing. On, a
// picture costs a few clock readings and short locks, and the records wait
// in memory until the debug log takes them (flush_frame_trace).
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::base {

// CLOCK_MONOTONIC in nanoseconds.
int64_t trace_clock_ns();

// One picture's stamps (0: not reached or not known).
struct FrameTimes {
  uint32_t number = 0;  // the capture loop's frame number
  bool key = false;
  uint32_t bytes = 0;
  int64_t slot = 0;          // the capture put the frame into the slot
  int64_t taken = 0;         // the capture loop took it from the slot
  int64_t encode_start = 0;  // conversion and encoding began
  int64_t converted = 0;     // the conversion to I420 was done
  int64_t encoded = 0;       // the access unit came out of the encoder
  int64_t queued = 0;        // the road's sink queued it
  int64_t popped = 0;        // the road's send task took it
  int64_t packetized = 0;    // its RTP packets were built
  int64_t written = 0;       // the last packet was handed to the stack
  uint32_t packets = 0;
  std::optional<uint32_t> rtp_timestamp;
  // Points inside the stack, first and last packet of the picture.
  int64_t source_first = 0, source_last = 0;  // left the stack's source queue
  int64_t wire_first = 0, wire_last = 0;      // reached the sink that sends it
};

enum class TracePoint { SourceOut, Wire };

class FrameTracer {
 public:
  // The capture loop: a new record (or the record of that number made last).
  void encoded(const FrameTimes& t);
  // The road's send task: the picture's packets are built (before they go
  // out, so the stack's points find the record by its RTP timestamp), and
  // the last of them was handed to the stack.
  void packetized(uint32_t number, int64_t queued, int64_t popped, int64_t at, uint32_t packets,
                  uint32_t rtp_timestamp);
  void written(uint32_t number, int64_t at);
  // A packet of the picture with this RTP timestamp passed `point`.
  void passed(TracePoint point, uint32_t rtp_timestamp, int64_t at);
  // Records whose picture was encoded before `before`, oldest first; they are
  // forgotten.
  std::vector<FrameTimes> take_older(int64_t before);

 private:
  FrameTimes* find_number(uint32_t number);
  std::mutex mu_;
  std::deque<FrameTimes> records_;
};

// The process's tracer, or nothing when tracing is off.
FrameTracer* frame_tracer();

// One record as a debug-log line: "(webrtc)프레임 시간 n=... " and every stamp in
// microseconds of CLOCK_MONOTONIC (0: none).
std::string format_frame_times(const FrameTimes& t);

// Writes the records older than a second to the debug log (tag "main").
void flush_frame_trace();

}  // namespace drovane::base
