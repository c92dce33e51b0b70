#pragma once
// Fixtures for driving the capture-and-encode loop on the test's own thread:
// a scripted clock that runs timed events while the loop waits or sleeps, a
// recording video sink, and readers for what reached the data sink.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_loop.h"
#include "drovane/protocol/control.h"
#include "session_parts/sinks.h"

namespace drovane::target::testing {

using namespace std::chrono_literals;

// Virtual time. Events run in time order on the loop's thread whenever the
// loop waits on the frame slot or sleeps; nothing else advances the clock,
// so encoding takes no time and every run is the same.
class ScriptClock final : public LoopClock {
 public:
  using ns = std::chrono::nanoseconds;
  // The loop starts at `start` (monotonic_ms shares the timeline).
  explicit ScriptClock(std::chrono::milliseconds start = 10'000ms) : t_(start), start_(start) {}

  // Runs `fn` at `since_start` after the clock's start.
  void at(std::chrono::milliseconds since_start, std::function<void()> fn) {
    events_.emplace(start_ + since_start, std::move(fn));
  }
  // Time since the start, in milliseconds (truncated).
  int64_t elapsed_ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(t_ - start_).count(); }
  uint64_t start_ms() const { return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(start_).count()); }
  // A loop that runs past this is broken; the clock throws to end the test.
  void set_limit(std::chrono::milliseconds since_start) { limit_ = start_ + since_start; }

  ns now() override { return t_; }
  uint64_t monotonic_ms() override {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t_).count());
  }
  void sleep_for(std::chrono::milliseconds d) override {
    const ns until = t_ + d;
    run_until(until, nullptr);
    t_ = std::max(t_, until);
    check_limit();
  }
  void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable&, ns deadline,
                  const std::function<bool()>& ready) override {
    if (ready()) return;
    lk.unlock();
    bool done = run_until(deadline, [&] {
      lk.lock();
      const bool r = ready();
      lk.unlock();
      return r;
    });
    if (!done) t_ = std::max(t_, deadline);
    lk.lock();
    check_limit();
  }

 private:
  // Runs events up to `until`; stops early (true) once `stop_when` holds.
  bool run_until(ns until, const std::function<bool()>& stop_when) {
    while (!events_.empty() && events_.begin()->first <= until) {
      auto it = events_.begin();
      t_ = std::max(t_, it->first);
      auto fn = std::move(it->second);
      events_.erase(it);
      fn();
      if (stop_when && stop_when()) return true;
    }
    return false;
  }
  void check_limit() const {
    if (t_ > limit_) throw std::runtime_error("capture loop ran past the end of its script");
  }

  ns t_;
  ns start_;
  ns limit_ = start_ + std::chrono::minutes(10);
  std::multimap<ns, std::function<void()>> events_;
};

struct VideoEvent {
  enum Kind { Sets, Frame } kind;
  uint32_t number = 0;
  std::vector<uint8_t> bytes;
  bool key = false;
  uint32_t ts = 0;
};

class RecordingVideoSink final : public VideoSink {
 public:
  void send_frame(uint32_t n, std::span<const uint8_t> au, bool key, uint32_t ts) override {
    events.push_back({VideoEvent::Frame, n, {au.begin(), au.end()}, key, ts});
  }
  void send_parameter_sets(std::span<const uint8_t> sets) override {
    events.push_back({VideoEvent::Sets, 0, {sets.begin(), sets.end()}, false, 0});
  }
  size_t queued_bytes() const override { return 0; }
  bool take_keyframe_request() override { return std::exchange(request_key, false); }
  uint8_t sink_kind() const override { return 9; }

  std::vector<VideoEvent> frames() const {
    std::vector<VideoEvent> out;
    for (auto& e : events)
      if (e.kind == VideoEvent::Frame) out.push_back(e);
    return out;
  }
  size_t sets_count() const {
    return size_t(std::count_if(events.begin(), events.end(), [](auto& e) { return e.kind == VideoEvent::Sets; }));
  }

  std::vector<VideoEvent> events;
  bool request_key = false;
};

// NAL unit types of an Annex-B access unit, in order.
inline std::vector<int> nal_types(const std::vector<uint8_t>& au) {
  std::vector<int> out;
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      out.push_back(au[i + 3] & 31);
      i += 2;
    }
  return out;
}
inline bool has_nal(const std::vector<uint8_t>& au, int type) {
  auto t = nal_types(au);
  return std::find(t.begin(), t.end(), type) != t.end();
}

// Texts of the chat lines (ChatMsg text lines) sent on channel 4.
template <class Sink>
std::vector<std::string> chat_texts(const Sink& sink) {
  std::vector<std::string> out;
  for (auto& m : sink.sent()) {
    if (m.channel != 4 || m.bytes.size() < 9 || m.bytes[0] != 0) continue;
    const uint32_t n = uint32_t(m.bytes[5]) << 24 | uint32_t(m.bytes[6]) << 16 | uint32_t(m.bytes[7]) << 8 | m.bytes[8];
    if (m.bytes.size() < 9 + size_t{n}) continue;
    out.emplace_back(m.bytes.begin() + 9, m.bytes.begin() + 9 + n);
  }
  return out;
}

// DisplayList messages sent on the control channel.
template <class Sink>
std::vector<protocol::DisplayList> display_lists(const Sink& sink) {
  std::vector<protocol::DisplayList> out;
  for (auto& m : sink.sent()) {
    if (m.channel != 3) continue;
    auto msg = protocol::decode_control_message(m.bytes);
    if (msg && std::holds_alternative<protocol::DisplayList>(*msg))
      out.push_back(std::get<protocol::DisplayList>(*msg));
  }
  return out;
}

inline bool contains(const std::vector<std::string>& lines, std::string_view needle) {
  return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(needle) != std::string::npos; });
}
inline size_t count_lines(const std::vector<std::string>& lines, std::string_view needle) {
  return size_t(
      std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(needle) != std::string::npos; }));
}

}  // namespace drovane::target::testing
