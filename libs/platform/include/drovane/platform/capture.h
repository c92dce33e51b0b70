#pragma once
// Screen capture capability: the list of displays, the main display, a
// display's pixel size, a capture stream that hands its frames to an output
// handler, and notices of display reconfiguration.
//
// The session code talks only to CaptureBackend. The X11 backend captures the
// root window of $DISPLAY; the fake one (capture_fake.h) is driven by tests.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drovane::platform {

using DisplayId = uint32_t;

// One display as the shareable-content list reports it (logical size).
struct DisplayInfo {
  DisplayId id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The pixels of a display mode; zero when the mode does not say.
struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// What a stream is asked to deliver. Frames are scaled to width x height.
struct StreamConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  bool shows_cursor = true;  // pixel format is always 32-bit BGRA
};

// Frame status attached to each delivered buffer.
enum class FrameStatus : uint32_t {
  Complete = 0,
  Idle = 1,
  Blank = 2,
  Suspended = 3,
  Started = 4,
  Stopped = 5,
};

// The locked pixel buffer of one sample. Valid only during the handler call.
struct PixelBufferView {
  const uint8_t* base = nullptr;
  size_t data_size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t bytes_per_row = 0;
  bool planar = false;
};

// Rows [top, top + rows) of a picture.
struct RowSpan {
  uint32_t top = 0;
  uint32_t rows = 0;
};

// One sample buffer handed to the output handler. `status` is empty when the
// buffer carries no status; `pixels` is empty when there is no image buffer or
// it could not be locked.
struct CaptureSample {
  std::optional<uint32_t> status;
  std::optional<PixelBufferView> pixels;
  // Where the stream knows what changed (the capture framework's dirty
  // regions): its samples are numbered from 1 in delivery order, and
  // `changed_rows` holds every row that may differ from the picture of the
  // sample numbered one less. Number 0 or no rows: any row may have changed.
  uint64_t number = 0;
  std::optional<std::vector<RowSpan>> changed_rows;
};

enum class OutputType : uint32_t { Screen = 0, Audio = 1, Microphone = 2 };

// Called on the stream's delivery thread for every sample.
using OutputHandler = std::function<void(const CaptureSample&, OutputType)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Attaches the output handler (screen type). Must precede start().
  virtual std::expected<void, std::string> add_output(OutputType type, OutputHandler handler) = 0;
  // Starts delivery; returns once the stream runs or failed to start.
  virtual std::expected<void, std::string> start() = 0;
  // Stops delivery; no handler call is running or will run after it returns.
  virtual std::expected<void, std::string> stop() = 0;
};

// Display reconfiguration callback, with the same shape as the system one:
// display id, change flags, and the user data given at registration.
using ReconfigurationCallback = void (*)(DisplayId display, uint32_t flags, void* user_data);
inline constexpr uint32_t kDisplayBeginConfigurationFlag = 1u << 0;
inline constexpr uint32_t kDisplaySetModeFlag = 1u << 3;

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // The shareable content's displays. An error here means capture is not
  // permitted (or not possible at all) for this process.
  virtual std::expected<std::vector<DisplayInfo>, std::string> shareable_displays() = 0;
  virtual DisplayId main_display_id() = 0;
  // The current mode's pixel size of a display; empty when there is no mode.
  virtual std::optional<PixelSize> display_mode_pixels(DisplayId display) = 0;
  virtual std::expected<std::unique_ptr<CaptureStream>, std::string> create_stream(DisplayId display,
                                                                                   const StreamConfig& config) = 0;
  // Registration is keyed by the (callback, user_data) pair, as removal is.
  virtual void register_reconfiguration_callback(ReconfigurationCallback cb, void* user_data) = 0;
  virtual void remove_reconfiguration_callback(ReconfigurationCallback cb, void* user_data) = 0;
};

// The X11 backend on $DISPLAY (XShm of the root window, cursor through XFixes,
// reconfiguration through RandR). Every call opens what it needs; a missing
// display makes shareable_displays() fail.
std::shared_ptr<CaptureBackend> make_x11_capture_backend();

}  // namespace drovane::platform
