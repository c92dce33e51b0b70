/*
 * Collects posted events in a recorder that every RecordingEventSource made from it shares, so
 * tests can read, clear or wait for events from another thread. One condition variable serves both
 * kinds of waiter: record and mark_closed notify it after releasing the mutex.
 */
#include "drovane/platform/fake/input.h"

namespace drovane::platform::fake {

void EventRecorder::set_display(DisplayId id, DisplayRect bounds) {
  std::lock_guard lk(mu_);
  displays_[id] = bounds;
}

std::optional<DisplayRect> EventRecorder::bounds(DisplayId id) const {
  std::lock_guard lk(mu_);
  auto it = displays_.find(id);
  if (it == displays_.end()) return std::nullopt;
  return it->second;
}

void EventRecorder::record(const Event& e) {
  {
    std::lock_guard lk(mu_);
    events_.push_back(e);
  }
  cv_.notify_all();
}

std::vector<Event> EventRecorder::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

// After a clear, wait_for_count counts only events recorded since, so waiting for n again needs n
// new events.
void EventRecorder::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

// True at once when n events are already held; false when the timeout passes first.
bool EventRecorder::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return events_.size() >= n; });
}

bool EventRecorder::source_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool EventRecorder::wait_source_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

void EventRecorder::mark_closed() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

RecordingEventSource::RecordingEventSource(std::shared_ptr<EventRecorder> recorder) : recorder_(std::move(recorder)) {}

// Closing is signalled only by destruction, so wait_source_closed returns once a source is
// destroyed.
RecordingEventSource::~RecordingEventSource() { recorder_->mark_closed(); }

void RecordingEventSource::post(const Event& event) { recorder_->record(event); }

std::optional<DisplayRect> RecordingEventSource::display_bounds(DisplayId display) {
  return recorder_->bounds(display);
}

}  // namespace drovane::platform::fake
