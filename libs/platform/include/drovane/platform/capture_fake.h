#pragma once
// In-memory capture backend for tests: displays and mode sizes are set by the
// test, failures can be scripted per step, frames are pushed by the test on its
// own thread, and reconfigurations are fired on demand.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovane/platform/capture.h"

namespace drovane::platform {

class FakeCaptureBackend : public CaptureBackend {
 public:
  // --- scripting ---
  void set_displays(std::vector<DisplayInfo> displays);
  void set_main_display(DisplayId id);
  void set_mode_pixels(DisplayId id, std::optional<PixelSize> pixels);
  void fail_content(std::string text);        // shareable_displays() fails
  void fail_create_stream(std::string text);  // create_stream() fails
  void fail_add_output(std::string text);
  void fail_start(std::string text);
  void fail_stop(std::string text);

  // Hands a sample to the output handler of every running stream. Returns the
  // number of handlers called.
  int push_sample(const CaptureSample& sample, OutputType type = OutputType::Screen);
  // A packed BGRA frame of one colour (B, G, R, A bytes), status Complete.
  int push_solid_frame(uint32_t width, uint32_t height, uint32_t bgra);
  // Calls every registered reconfiguration callback with the flags.
  void fire_reconfiguration(DisplayId display, uint32_t flags);

  // --- observation ---
  struct StreamRecord {
    DisplayId display = 0;
    StreamConfig config;
    bool started = false;
    bool stopped = false;
  };
  std::vector<StreamRecord> streams() const;
  size_t registered_callbacks() const;

  // --- CaptureBackend ---
  std::expected<std::vector<DisplayInfo>, std::string> shareable_displays() override;
  DisplayId main_display_id() override;
  std::optional<PixelSize> display_mode_pixels(DisplayId display) override;
  std::expected<std::unique_ptr<CaptureStream>, std::string> create_stream(DisplayId display,
                                                                           const StreamConfig& config) override;
  void register_reconfiguration_callback(ReconfigurationCallback cb, void* user_data) override;
  void remove_reconfiguration_callback(ReconfigurationCallback cb, void* user_data) override;

 private:
  friend class FakeCaptureStream;
  struct Stream;
  mutable std::mutex mu_;
  std::vector<DisplayInfo> displays_;
  DisplayId main_ = 0;
  std::vector<std::pair<DisplayId, std::optional<PixelSize>>> modes_;
  std::optional<std::string> fail_content_, fail_create_, fail_output_, fail_start_, fail_stop_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::pair<ReconfigurationCallback, void*>> callbacks_;
};

}  // namespace drovane::platform
