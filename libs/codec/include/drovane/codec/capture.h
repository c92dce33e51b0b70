#pragma once
// Screen capture of the main display into a one-frame slot, from which the
// capture-and-encode loop always takes the newest frame.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drovane/base/time.h"
#include "drovane/platform/capture.h"

namespace drovane::codec {

using base::monotonic_ms;

enum class PixelFormat { Bgra };

// A packed BGRA frame: rows without padding, stride = width * 4.
struct CapturedFrame {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  PixelFormat format = PixelFormat::Bgra;
  // The capture's number of the sample these pixels show (0: not numbered).
  uint64_t number = 0;
  // When the frame was put into the slot (CLOCK_MONOTONIC ns), stamped only
  // while the frame trace is on (drovane/base/frame_trace.h); 0 otherwise.
  int64_t slot_ns = 0;
};

// What one numbered sample changed against the one before it; kept for the
// last few samples so that a buffer holding an earlier picture is brought up
// to date by copying the rows changed since, not the whole picture.
struct SampleChange {
  uint64_t number = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::vector<platform::RowSpan>> rows;  // none: any row
};
inline constexpr size_t kKeptSampleChanges = 8;

// Where the frame handler and the reconfiguration callback meet the capture
// loop. Each side holds the mutex only to put or take one value.
struct LatestFrameSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CapturedFrame> frame;      // a new frame replaces an untaken one
  std::optional<std::string> stop_reason;  // stays once set
  // Pixels of a frame that is done with (dropped untaken, or given back by the
  // loop once a newer frame replaced it): the handler copies the next frame
  // into them instead of a new buffer, so a running capture allocates nothing.
  std::vector<uint8_t> spare;
  uint64_t spare_number = 0;        // the sample the spare's pixels show (0: none known)
  std::deque<SampleChange> recent;  // the handler's own: the last samples' changes
};

// Gives a frame's pixels back to the slot as its spare (unless it has one),
// with the number of the picture they show. The caller holds the slot's lock.
void give_back_pixels(LatestFrameSlot& slot, CapturedFrame& frame);

inline constexpr const char* kReconfiguredReason = "디스플레이 구성이 바뀜(화면 켜짐·해상도·모니터 변경)";

std::unique_lock<std::mutex> lock_frame_slot(LatestFrameSlot& slot);

// An empty buffer with room for `capacity` bytes of frame pixels.
std::vector<uint8_t> new_frame_buffer(size_t capacity);

// Context of the stream's output handler.
struct FrameHandlerContext {
  std::shared_ptr<LatestFrameSlot> slot;
  uint64_t setup_ms = 0;  // when the stream was set up
};

// The stream output handler: keeps complete (and started) screen frames, packed.
void on_capture_frame(const FrameHandlerContext& ctx, const platform::CaptureSample& sample, platform::OutputType type);

// The display-reconfiguration callback; user_data is the LatestFrameSlot.
void on_capture_stopped(platform::DisplayId display, uint32_t flags, void* user_data);

// The capture size for a display of the given pixels: at most 1920 wide (height
// scaled with it, 32-bit unsigned arithmetic), both sides rounded down to even.
platform::PixelSize capture_size_for(uint32_t width, uint32_t height);

// One opened capture, owned by the capture loop.
struct CaptureSession {
  std::shared_ptr<platform::CaptureBackend> backend;
  std::unique_ptr<platform::CaptureStream> stream;
  std::atomic<bool> running{false};  // taken with an atomic swap: stopped at most once
  std::shared_ptr<LatestFrameSlot> slot;
  uint64_t start_ms = 0;
  platform::DisplayId display_id = 0;
  uint32_t width = 0;  // the configured frame size
  uint32_t height = 0;
  bool callback_registered = false;
  CaptureSession() = default;
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  ~CaptureSession();
};

struct CaptureOpenError {
  std::string text;
  bool content_read = false;  // false: capture is not permitted; do not retry
};

// Opens a capture of the main display through the given backend.
std::expected<std::unique_ptr<CaptureSession>, CaptureOpenError> open_capture(
    std::shared_ptr<platform::CaptureBackend> backend);

// Stops and frees a session (also what destroying it does).
void drop_capture_session(std::unique_ptr<CaptureSession> session);

}  // namespace drovane::codec
