/*
 * Collects per-frame timestamps only when DROVANE_FRAME_TRACE is set: encoded() appends a record,
 * later stages fill it in by frame number or by RTP timestamp, and flush_frame_trace logs records
 * encoded over a second ago. Records sit in a mutex-guarded deque capped at 512, newest at the
 * back; lookups search from the newest end, so the latest match wins. passed() can only find a
 * record once packetized() has given it an RTP timestamp. Times are CLOCK_MONOTONIC nanoseconds,
 * logged as microseconds.
 */
#include "drovane/base/frame_trace.h"

#include <time.h>

#include <cstdlib>

#include <fmt/format.h>

#include "drovane/base/log.h"

namespace drovane::base {

namespace {

// Records kept when nothing takes them (a road without a flusher): the oldest go.
constexpr std::size_t kMaxRecords = 512;
// One second in nanoseconds: records younger than this stay queued so later stages can still fill
// them in.
constexpr int64_t kFlushAge = 1'000'000'000;

int64_t us(int64_t ns) { return ns / 1000; }

}  // namespace

int64_t trace_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Both callers hold mu_; searching newest first means a repeated number finds its latest record.
FrameTimes* FrameTracer::find_number(uint32_t number) {
  for (auto it = records_.rbegin(); it != records_.rend(); ++it)
    if (it->number == number) return &*it;
  return nullptr;
}

void FrameTracer::encoded(const FrameTimes& t) {
  std::lock_guard lk(mu_);
  records_.push_back(t);
  while (records_.size() > kMaxRecords) records_.pop_front();
}

void FrameTracer::packetized(uint32_t number, int64_t queued, int64_t popped, int64_t at, uint32_t packets,
                             uint32_t rtp_timestamp) {
  std::lock_guard lk(mu_);
  FrameTimes* r = find_number(number);
  // A record already pushed out by the cap, or never encoded, is silently skipped.
  if (!r) return;
  r->queued = queued;
  r->popped = popped;
  r->packetized = at;
  r->packets = packets;
  r->rtp_timestamp = rtp_timestamp;
}

void FrameTracer::written(uint32_t number, int64_t at) {
  std::lock_guard lk(mu_);
  if (FrameTimes* r = find_number(number)) r->written = at;
}

void FrameTracer::passed(TracePoint point, uint32_t rtp_timestamp, int64_t at) {
  std::lock_guard lk(mu_);
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if (it->rtp_timestamp != rtp_timestamp) continue;
    int64_t& first = point == TracePoint::Wire ? it->wire_first : it->source_first;
    int64_t& last = point == TracePoint::Wire ? it->wire_last : it->source_last;
    // Zero means unset, so the first pass sets both first and last and each later pass moves only
    // last.
    if (first == 0) first = at;
    last = at;
    return;
  }
}

std::vector<FrameTimes> FrameTracer::take_older(int64_t before) {
  std::vector<FrameTimes> out;
  std::lock_guard lk(mu_);
  // Takes records from the oldest end and stops at the first one encoded at or after `before`.
  while (!records_.empty() && records_.front().encoded < before) {
    out.push_back(records_.front());
    records_.pop_front();
  }
  return out;
}

FrameTracer* frame_tracer() {
  // Decided once, at the first call; the tracer is never deleted and lives as long as the process.
  static FrameTracer* const tracer = std::getenv("DROVANE_FRAME_TRACE") ? new FrameTracer : nullptr;
  return tracer;
}

std::string format_frame_times(const FrameTimes& t) {
  return fmt::format(
      "(webrtc)프레임 시간 n={} key={} bytes={} pk={} rtp={} slot={} take={} enc0={} conv={} enc={} q={} pop={} "
      "pkt={} wr={} src0={} src={} wire0={} wire={}",
      t.number, t.key ? 1 : 0, t.bytes, t.packets, t.rtp_timestamp ? int64_t(*t.rtp_timestamp) : -1, us(t.slot),
      us(t.taken), us(t.encode_start), us(t.converted), us(t.encoded), us(t.queued), us(t.popped), us(t.packetized),
      us(t.written), us(t.source_first), us(t.source_last), us(t.wire_first), us(t.wire_last));
}

void flush_frame_trace() {
  FrameTracer* tracer = frame_tracer();
  if (!tracer) return;
  for (const FrameTimes& t : tracer->take_older(trace_clock_ns() - kFlushAge)) debug_log("main", format_frame_times(t));
}

}  // namespace drovane::base
