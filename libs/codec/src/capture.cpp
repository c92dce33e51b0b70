#include "drovane/codec/capture.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "drovane/base/frame_trace.h"

namespace drovane::codec {

std::unique_lock<std::mutex> lock_frame_slot(LatestFrameSlot& slot) { return std::unique_lock<std::mutex>(slot.mu); }

std::vector<uint8_t> new_frame_buffer(size_t capacity) {
  std::vector<uint8_t> v;
  v.reserve(capacity);
  return v;
}

namespace {

// Notes the sample's change and answers which rows a buffer showing sample
// `held` needs to show this one: the rows changed by every sample since, when
// all of them are known, numbered one after the other and of this size; none
// when every row must be copied.
std::optional<std::vector<platform::RowSpan>> rows_to_refresh(std::deque<SampleChange>& recent,
                                                              const platform::CaptureSample& sample, uint32_t width,
                                                              uint32_t height, uint64_t held) {
  if (sample.number == 0) {
    recent.clear();
    return std::nullopt;
  }
  if (!recent.empty() && recent.back().number + 1 != sample.number) recent.clear();
  recent.push_back({sample.number, width, height, sample.changed_rows});
  while (recent.size() > kKeptSampleChanges) recent.pop_front();
  if (held == 0 || held >= sample.number || held < recent.front().number) return std::nullopt;
  std::vector<platform::RowSpan> rows;
  for (const SampleChange& c : recent) {
    if (c.number < held) continue;
    if (c.width != width || c.height != height) return std::nullopt;
    if (c.number == held) continue;  // the picture the buffer shows: its size counts, not its rows
    if (!c.rows) return std::nullopt;
    for (platform::RowSpan r : *c.rows) {
      if (r.top >= height) continue;
      rows.push_back({r.top, std::min(r.rows, height - r.top)});
    }
  }
  // Overlapping spans of successive samples are copied once.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.top < b.top; });
  std::vector<platform::RowSpan> merged;
  for (const platform::RowSpan& r : rows) {
    if (!merged.empty() && r.top <= merged.back().top + merged.back().rows)
      merged.back().rows = std::max(merged.back().top + merged.back().rows, r.top + r.rows) - merged.back().top;
    else if (r.rows)
      merged.push_back(r);
  }
  return merged;
}

}  // namespace

void on_capture_frame(const FrameHandlerContext& ctx, const platform::CaptureSample& sample,
                      platform::OutputType type) {
  if (type != platform::OutputType::Screen || !ctx.slot) return;
  // Idle, blank, suspended and stopped buffers carry no new picture.
  if (!sample.status) return;
  auto st = static_cast<platform::FrameStatus>(*sample.status);
  if (st != platform::FrameStatus::Complete && st != platform::FrameStatus::Started) return;
  if (!sample.pixels) return;
  const platform::PixelBufferView& px = *sample.pixels;
  if (px.planar || px.width == 0 || px.height == 0) return;
  const size_t bpr = px.bytes_per_row;
  const size_t row = size_t{px.width} * 4;
  if (px.width > std::numeric_limits<size_t>::max() / 4) return;
  if (bpr != 0 && px.height > std::numeric_limits<size_t>::max() / bpr) return;
  const size_t total = size_t{px.height} * bpr;
  if (total > px.data_size) return;
  if (px.base == nullptr && px.data_size != 0) return;
  if (px.base == nullptr) return;  // nothing to read from
  if (bpr < row) return;
  if (total < row + bpr * (px.height - 1)) return;

  // The pixels to fill: those of a frame still waiting in the slot (the new
  // frame replaces it anyway, so it is taken out now rather than after the
  // copy), else the spare, else a new buffer. So the capture side never holds
  // more than one frame beside the one the loop works on.
  std::vector<uint8_t> buf;
  std::optional<std::vector<platform::RowSpan>> rows;  // none: copy every row
  {
    auto lk = lock_frame_slot(*ctx.slot);
    uint64_t held = 0;
    if (ctx.slot->frame) {
      buf = std::move(ctx.slot->frame->pixels);
      held = ctx.slot->frame->number;
      ctx.slot->frame.reset();
    } else {
      buf = std::exchange(ctx.slot->spare, {});
      held = std::exchange(ctx.slot->spare_number, 0);
    }
    rows = rows_to_refresh(ctx.slot->recent, sample, px.width, px.height, held);
  }
  if (buf.size() != row * px.height) rows.reset();
  if (!rows) {
    if (buf.capacity() < row * px.height) buf = new_frame_buffer(row * px.height);
    buf.clear();
    for (uint32_t y = 0; y < px.height; ++y) {
      const uint8_t* src = px.base + size_t{y} * bpr;
      buf.insert(buf.end(), src, src + row);
    }
  } else {
    // The buffer shows an earlier picture of this size: only the rows that
    // changed since are copied.
    for (const platform::RowSpan& span : *rows)
      for (uint32_t y = span.top; y < span.top + span.rows; ++y)
        std::memcpy(buf.data() + size_t{y} * row, px.base + size_t{y} * bpr, row);
  }
  CapturedFrame f;
  f.pixels = std::move(buf);
  f.width = px.width;
  f.height = px.height;
  f.stride = px.width * 4;
  f.format = PixelFormat::Bgra;
  f.number = sample.number;
  if (base::frame_tracer()) f.slot_ns = base::trace_clock_ns();
  {
    auto lk = lock_frame_slot(*ctx.slot);
    if (ctx.slot->frame) give_back_pixels(*ctx.slot, *ctx.slot->frame);
    ctx.slot->frame = std::move(f);
  }
  ctx.slot->cv.notify_all();
}

void give_back_pixels(LatestFrameSlot& slot, CapturedFrame& frame) {
  if (slot.spare.capacity() != 0 || frame.pixels.capacity() == 0) return;
  slot.spare = std::exchange(frame.pixels, std::vector<uint8_t>());
  slot.spare_number = frame.number;
}

void on_capture_stopped(platform::DisplayId, uint32_t flags, void* user_data) {
  if (!user_data || (flags & platform::kDisplayBeginConfigurationFlag)) return;
  auto* slot = static_cast<LatestFrameSlot*>(user_data);
  {
    auto lk = lock_frame_slot(*slot);
    if (!slot->stop_reason) slot->stop_reason = kReconfiguredReason;
  }
  slot->cv.notify_all();
}

platform::PixelSize capture_size_for(uint32_t width, uint32_t height) {
  if (width > 1920) {
    height = static_cast<uint32_t>(height * 1920u / width);  // 32-bit, truncated
    width = 1920;
  }
  return {width & ~1u, height & ~1u};
}

std::expected<std::unique_ptr<CaptureSession>, CaptureOpenError> open_capture(
    std::shared_ptr<platform::CaptureBackend> backend) {
  auto displays = backend->shareable_displays();
  if (!displays) return std::unexpected(CaptureOpenError{displays.error(), false});
  if (displays->empty()) return std::unexpected(CaptureOpenError{"디스플레이 없음", true});

  const platform::DisplayId main_id = backend->main_display_id();
  platform::DisplayInfo display = displays->front();
  for (const auto& d : *displays)
    if (d.id == main_id) {
      display = d;
      break;
    }

  // The mode's pixels, so a high-density panel is captured at full resolution.
  uint32_t w = display.width, h = display.height;
  if (auto mode = backend->display_mode_pixels(display.id); mode && mode->width != 0 && mode->height != 0) {
    w = mode->width;
    h = mode->height;
  }
  const platform::PixelSize size = capture_size_for(w, h);

  platform::StreamConfig cfg;
  cfg.width = size.width;
  cfg.height = size.height;
  cfg.shows_cursor = true;

  auto session = std::make_unique<CaptureSession>();
  session->backend = backend;
  session->slot = std::make_shared<LatestFrameSlot>();
  session->display_id = display.id;
  session->width = size.width;
  session->height = size.height;

  auto stream = backend->create_stream(display.id, cfg);
  if (!stream || !*stream)
    return std::unexpected(CaptureOpenError{
        fmt::format("스트림 생성 실패: {}", stream ? std::string("no stream") : stream.error()), true});
  session->stream = std::move(*stream);

  FrameHandlerContext ctx{session->slot, monotonic_ms()};
  auto added = session->stream->add_output(
      platform::OutputType::Screen,
      [ctx](const platform::CaptureSample& s, platform::OutputType t) { on_capture_frame(ctx, s, t); });
  if (!added) return std::unexpected(CaptureOpenError{fmt::format("출력 연결 실패: {}", added.error()), true});

  auto started = session->stream->start();
  if (!started) return std::unexpected(CaptureOpenError{fmt::format("캡처 시작 실패: {}", started.error()), true});
  session->running = true;

  backend->register_reconfiguration_callback(on_capture_stopped, session->slot.get());
  session->callback_registered = true;
  session->start_ms = monotonic_ms();
  return session;
}

CaptureSession::~CaptureSession() {
  if (callback_registered && backend) backend->remove_reconfiguration_callback(on_capture_stopped, slot.get());
  callback_registered = false;
  if (stream && running.exchange(false)) (void)stream->stop();  // an error here is dropped
  stream.reset();
}

void drop_capture_session(std::unique_ptr<CaptureSession> session) { session.reset(); }

}  // namespace drovane::codec
