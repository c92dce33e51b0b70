#pragma once
// Recording event source for tests: every posted event is kept in order, and
// display bounds are whatever the test sets.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "drovane/platform/input.h"

namespace drovane::platform::fake {

// Shared between the test and the source (which may live on another thread).
class EventRecorder {
 public:
  void set_display(DisplayId id, DisplayRect bounds);
  std::optional<DisplayRect> bounds(DisplayId id) const;

  void record(const Event& e);
  std::vector<Event> events() const;
  void clear();
  // Waits until at least n events were posted; false at the deadline.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const;
  // Set once the source that records here is destroyed.
  bool source_closed() const;
  bool wait_source_closed(std::chrono::milliseconds timeout) const;
  void mark_closed();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<DisplayId, DisplayRect> displays_;
  std::vector<Event> events_;
  bool closed_ = false;
};

class RecordingEventSource final : public EventSource {
 public:
  explicit RecordingEventSource(std::shared_ptr<EventRecorder> recorder);
  ~RecordingEventSource() override;
  void post(const Event& event) override;
  std::optional<DisplayRect> display_bounds(DisplayId display) override;

 private:
  std::shared_ptr<EventRecorder> recorder_;
};

}  // namespace drovane::platform::fake
