#pragma once
// The capture-and-encode loop: keeps the display awake, opens the screen
// capture, starts the input thread, and then for the rest of the session takes
// the newest captured frame, paces it to the requested frame rate, encodes it
// and hands it to the road's VideoSink. It returns only when it gives up.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "drovane/codec/capture.h"
#include "drovane/codec/error.h"
#include "drovane/codec/h264.h"
#include "drovane/platform/capture.h"
#include "drovane/platform/fwd.h"
#include "drovane/platform/permissions.h"
#include "drovane/platform/power.h"
#include "input/input_injector.h"
#include "input/input_route.h"
#include "session_parts/chat_lines.h"
#include "session_parts/control_handler.h"
#include "session_parts/shared_state.h"
#include "session_parts/sinks_fwd.h"
#include "session_parts/video_rates.h"

namespace drovane::target {

// Texts sent to the agent ("[자동 안내] " is put in front by send_auto_notice).
inline constexpr std::string_view kNoticeNoAccessibilityAgent =
    "고객 Mac에서 입력 제어 권한이 허용되지 않아 화면만 볼 수 있습니다.";
inline constexpr std::string_view kNoticeNoAccessibilityCustomer =
    "상담원이 마우스·키보드로 도우려면 시스템 설정 → 개인정보 보호 및 보안 → 기기 제어 및 데이터 "
    "접근(손쉬운 사용)에서 Drovane를 켠 뒤 다시 연결해 주세요.";
inline constexpr std::string_view kNoticeNoScreenRecordingAgent =
    "고객 Mac에서 화면 기록 권한이 허용되지 않아 화면이 표시되지 않습니다.";
inline constexpr std::string_view kNoticeNoScreenRecordingCustomer =
    "화면을 보여 주려면 시스템 설정 → 개인정보 보호 및 보안 → 화면 및 시스템 오디오 녹음에서 "
    "Drovane를 켠 뒤 다시 연결해 주세요.";
inline constexpr std::string_view kNoticeCaptureStartFailed =
    "고객 PC에서 화면 캡처를 시작하지 못해 화면이 표시되지 않습니다.";
inline constexpr std::string_view kNoticeEncoderFailed =
    "고객 PC에서 영상 인코더를 시작하지 못해 화면이 표시되지 않습니다.";
inline constexpr std::string_view kNoticeCaptureStopped = "고객 PC에서 화면 공유가 중지되었습니다.";

inline constexpr std::string_view kStallReason = "원격 입력 뒤 화면이 갱신되지 않음(스트림 멈춤)";

// Limits of the loop.
inline constexpr uint32_t kDefaultFrameRate = 30;
inline constexpr std::chrono::milliseconds kIdleWake{100};
inline constexpr uint64_t kStallAfterInputMs = 1500;
inline constexpr int kCaptureStartRetries = 6;
inline constexpr std::chrono::milliseconds kCaptureRetryPause{500};
inline constexpr std::chrono::milliseconds kReopenPause{300};
inline constexpr size_t kMaxReopensPerMinute = 8;
inline constexpr double kWakeAtStartSeconds = 3.0;
inline constexpr double kWakeBeforeRetrySeconds = 1.0;
inline constexpr double kWakeBeforeReopenSeconds = 2.0;

// The loop's time: instants (loop start, encodes, reopenings), the millisecond
// clock shared with the input thread's last_input_ms, sleeping, and the wait on
// the frame slot. Tests drive the loop with a scripted clock.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  // The same clock as last_input_ms (monotonic_ms in the running app).
  virtual uint64_t monotonic_ms() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // `lk` holds `cv`'s mutex. Waits until `ready()` holds or now() reaches
  // `deadline`; returns with `lk` held.
  virtual void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          std::chrono::nanoseconds deadline, const std::function<bool()>& ready) = 0;
};

// steady_clock instants, base::monotonic_ms, real sleeps and waits.
LoopClock& system_loop_clock();

// The encoder calls the loop makes; tests wrap them to watch or fail them.
struct EncoderOps {
  std::function<std::expected<codec::SwH264Encoder, codec::CodecError>(float fps, uint32_t bitrate, int threads,
                                                                       uint32_t width, uint32_t height)>
      create;
  std::function<std::expected<void, codec::CodecError>(codec::SwH264Encoder&, uint32_t bitrate)> change_bitrate;
  std::function<std::expected<std::optional<codec::EncodedFrame>, codec::CodecError>(
      codec::SwH264Encoder&, const codec::CapturedFrame&, bool want_idr)>
      encode;
  // Encodes the picture the encoder already holds. When set, a frame's pixels
  // go back to the capture as soon as the encoder holds its picture, and a
  // key-frame request or a skipped picture is encoded from the encoder's copy.
  std::function<std::expected<std::optional<codec::EncodedFrame>, codec::CodecError>(codec::SwH264Encoder&,
                                                                                     bool want_idr)>
      encode_again;
};
EncoderOps default_encoder_ops();

// Starts the input side of one capture opening: a new input thread and its
// forwarder in the route. False when the thread could not be started.
using StartInput = std::function<bool(InputRoute&, std::shared_ptr<LastInputMs>, platform::DisplayId)>;

// Everything outside the loop that it calls. The running app uses
// capture_loop_deps(desktop); tests put fakes in.
struct CaptureLoopDeps {
  std::shared_ptr<platform::CaptureBackend> capture;
  platform::DisplayPower* power = nullptr;
  platform::Permissions* permissions = nullptr;
  LoopClock* clock = nullptr;
  EncoderOps encoder;
  StartInput start_input;
  // Processors the system reports (0 = unknown).
  unsigned processors = 0;
  // One log line (tag "main" in the app debug log).
  std::function<void(std::string_view)> log;
  // Ends the loop at its next round (a session torn down); never in the app.
  std::stop_token stop;
};
// The real encoder, clock and log over the desktop's capture, power,
// permissions and input.
CaptureLoopDeps capture_loop_deps(std::shared_ptr<platform::Desktop> desktop);

// Encoder threads: half the processors, at least 1 and at most 4; 1 when the
// number is unknown.
int encoder_thread_count(unsigned processors);

// Runs on the calling thread; returns only when it gives up (capture not
// permitted or not startable, no encoder, too many capture stops in a minute).
void capture_encode_loop(VideoSink& video, const ChatSink& data, ChatInbox& inbox, SessionControlState& control,
                         InputRoute& input_route, bool inject, uint32_t initial_bitrate, bool relayed,
                         CaptureLoopDeps& deps);

}  // namespace drovane::target
