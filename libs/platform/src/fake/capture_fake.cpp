/*
 * A test capture backend. Tests script displays, mode sizes and failure texts through setters, and
 * every created stream is kept as a shared Stream record that both the backend's list and the
 * caller's FakeCaptureStream reach. Samples reach handlers only through push_sample or
 * push_solid_frame, and only for streams that are started and not yet stopped. The backend mutex
 * mu_ guards scripted state and records, while each stream's delivery mutex keeps handler calls
 * apart from handler replacement, so stop and destruction wait for a running handler to finish.
 */
#include "drovane/platform/capture_fake.h"

#include <algorithm>
#include <vector>

namespace drovane::platform {

// Shared between streams_ and the FakeCaptureStream, so the record outlives the stream object and
// streams() still reports it after the stream is destroyed.
struct FakeCaptureBackend::Stream {
  StreamRecord record;
  OutputHandler handler;
  std::optional<OutputType> output_type;
  // Held while a handler runs, so stop() returns only after delivery ended.
  std::mutex delivery;
};

class FakeCaptureStream : public CaptureStream {
 public:
  FakeCaptureStream(FakeCaptureBackend& owner, std::shared_ptr<FakeCaptureBackend::Stream> s)
      : owner_(owner), s_(std::move(s)) {}

  // The scripted failure is checked first, so a failing call leaves the output type and handler as
  // they were; the handler is swapped under the delivery mutex so push_sample never sees it half
  // replaced.
  std::expected<void, std::string> add_output(OutputType type, OutputHandler handler) override {
    std::lock_guard lk(owner_.mu_);
    if (owner_.fail_output_) return std::unexpected(*owner_.fail_output_);
    s_->output_type = type;
    std::lock_guard dl(s_->delivery);
    s_->handler = std::move(handler);
    return {};
  }
  // Only sets the started flag; push_sample delivers to a stream only while started is true and
  // stopped is false.
  std::expected<void, std::string> start() override {
    std::lock_guard lk(owner_.mu_);
    if (owner_.fail_start_) return std::unexpected(*owner_.fail_start_);
    s_->record.started = true;
    return {};
  }
  // Marks the record stopped first, so push_sample calls that begin afterwards skip it, then takes
  // the delivery mutex to wait out a handler already running before dropping it; the record stays
  // stopped even when the scripted stop failure is returned.
  std::expected<void, std::string> stop() override {
    {
      std::lock_guard lk(owner_.mu_);
      s_->record.stopped = true;
    }
    std::lock_guard dl(s_->delivery);  // wait out a running handler
    s_->handler = nullptr;
    std::lock_guard lk(owner_.mu_);
    if (owner_.fail_stop_) return std::unexpected(*owner_.fail_stop_);
    return {};
  }
  // Drops the handler under the delivery mutex so a concurrent push_sample cannot call it once the
  // stream object is gone; the Stream record itself stays in the backend's list.
  ~FakeCaptureStream() override {
    std::lock_guard dl(s_->delivery);
    s_->handler = nullptr;
  }

 private:
  FakeCaptureBackend& owner_;
  std::shared_ptr<FakeCaptureBackend::Stream> s_;
};

void FakeCaptureBackend::set_displays(std::vector<DisplayInfo> displays) {
  std::lock_guard lk(mu_);
  displays_ = std::move(displays);
}
void FakeCaptureBackend::set_main_display(DisplayId id) {
  std::lock_guard lk(mu_);
  main_ = id;
}
// Erases any earlier entry for the display before adding the new one, so the latest call wins.
void FakeCaptureBackend::set_mode_pixels(DisplayId id, std::optional<PixelSize> pixels) {
  std::lock_guard lk(mu_);
  std::erase_if(modes_, [&](const auto& m) { return m.first == id; });
  modes_.emplace_back(id, pixels);
}
// Each fail_* setter stores a text that the matching call returns as its error from then on.
void FakeCaptureBackend::fail_content(std::string text) {
  std::lock_guard lk(mu_);
  fail_content_ = std::move(text);
}
void FakeCaptureBackend::fail_create_stream(std::string text) {
  std::lock_guard lk(mu_);
  fail_create_ = std::move(text);
}
void FakeCaptureBackend::fail_add_output(std::string text) {
  std::lock_guard lk(mu_);
  fail_output_ = std::move(text);
}
void FakeCaptureBackend::fail_start(std::string text) {
  std::lock_guard lk(mu_);
  fail_start_ = std::move(text);
}
void FakeCaptureBackend::fail_stop(std::string text) {
  std::lock_guard lk(mu_);
  fail_stop_ = std::move(text);
}

// Snapshots the live streams under mu_ and calls handlers after releasing it, so mu_ is not held
// while handlers run. Returns how many handlers ran: two started streams, one of them without a
// handler, give 1.
int FakeCaptureBackend::push_sample(const CaptureSample& sample, OutputType type) {
  std::vector<std::shared_ptr<Stream>> live;
  {
    std::lock_guard lk(mu_);
    for (auto& s : streams_)
      if (s->record.started && !s->record.stopped) live.push_back(s);
  }
  int called = 0;
  for (auto& s : live) {
    // A stream stopped or destroyed after the snapshot has already cleared its handler by the time
    // this lock is won, so it is skipped.
    std::lock_guard dl(s->delivery);
    if (!s->handler) continue;
    s->handler(sample, type);
    ++called;
  }
  return called;
}

// Every pixel gets the same four bytes, taken from bgra from the most significant byte down:
// 0x11223344 gives 11 22 33 44 in each pixel. The buffer is local to this call, so a handler must
// copy any pixels it keeps.
int FakeCaptureBackend::push_solid_frame(uint32_t width, uint32_t height, uint32_t bgra) {
  std::vector<uint8_t> px(size_t{width} * height * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = static_cast<uint8_t>(bgra >> 24);
    px[i + 1] = static_cast<uint8_t>(bgra >> 16);
    px[i + 2] = static_cast<uint8_t>(bgra >> 8);
    px[i + 3] = static_cast<uint8_t>(bgra);
  }
  CaptureSample s;
  s.status = static_cast<uint32_t>(FrameStatus::Complete);
  // Rows are packed, with a stride of exactly width * 4 bytes.
  s.pixels = PixelBufferView{px.data(), px.size(), width, height, size_t{width} * 4, false};
  return push_sample(s);
}

// Copies the callback list under mu_ and calls it outside the lock, so a callback may register or
// remove callbacks; one removed during the loop still runs this time.
void FakeCaptureBackend::fire_reconfiguration(DisplayId display, uint32_t flags) {
  std::vector<std::pair<ReconfigurationCallback, void*>> cbs;
  {
    std::lock_guard lk(mu_);
    cbs = callbacks_;
  }
  for (auto& [cb, user] : cbs) cb(display, flags, user);
}

// Copies of every record in creation order, including those of streams already destroyed.
std::vector<FakeCaptureBackend::StreamRecord> FakeCaptureBackend::streams() const {
  std::lock_guard lk(mu_);
  std::vector<StreamRecord> out;
  for (auto& s : streams_) out.push_back(s->record);
  return out;
}

size_t FakeCaptureBackend::registered_callbacks() const {
  std::lock_guard lk(mu_);
  return callbacks_.size();
}

std::expected<std::vector<DisplayInfo>, std::string> FakeCaptureBackend::shareable_displays() {
  std::lock_guard lk(mu_);
  if (fail_content_) return std::unexpected(*fail_content_);
  return displays_;
}

DisplayId FakeCaptureBackend::main_display_id() {
  std::lock_guard lk(mu_);
  return main_;
}

std::optional<PixelSize> FakeCaptureBackend::display_mode_pixels(DisplayId display) {
  std::lock_guard lk(mu_);
  for (auto& [id, px] : modes_)
    if (id == display) return px;
  return std::nullopt;
}

// A failing create adds no record; otherwise the record is listed before the stream is returned,
// so streams() shows it at once.
std::expected<std::unique_ptr<CaptureStream>, std::string> FakeCaptureBackend::create_stream(
    DisplayId display, const StreamConfig& config) {
  std::lock_guard lk(mu_);
  if (fail_create_) return std::unexpected(*fail_create_);
  auto s = std::make_shared<Stream>();
  s->record.display = display;
  s->record.config = config;
  streams_.push_back(s);
  return std::make_unique<FakeCaptureStream>(*this, s);
}

void FakeCaptureBackend::register_reconfiguration_callback(ReconfigurationCallback cb, void* user_data) {
  std::lock_guard lk(mu_);
  callbacks_.emplace_back(cb, user_data);
}

// Removes only the first entry matching both callback and user data, so a pair registered twice
// needs two removals; an unknown pair is ignored.
void FakeCaptureBackend::remove_reconfiguration_callback(ReconfigurationCallback cb, void* user_data) {
  std::lock_guard lk(mu_);
  auto it = std::find(callbacks_.begin(), callbacks_.end(), std::make_pair(cb, user_data));
  if (it != callbacks_.end()) callbacks_.erase(it);
}

}  // namespace drovane::platform
