#include "capture/capture_loop.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "drovane/base/frame_trace.h"
#include "drovane/base/time.h"
#include "drovane/platform/desktop.h"
#include "log/app_log.h"
#include "permissions/privacy_settings.h"
#include "power/display_power.h"
#include "session_parts/sinks.h"

namespace drovane::target {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class SystemLoopClock final : public LoopClock {
 public:
  nanoseconds now() override { return duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); }
  uint64_t monotonic_ms() override { return base::monotonic_ms(); }
  void sleep_for(milliseconds d) override { std::this_thread::sleep_for(d); }
  void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, nanoseconds deadline,
                  const std::function<bool()>& ready) override {
    const std::chrono::steady_clock::time_point at(duration_cast<std::chrono::steady_clock::duration>(deadline));
    cv.wait_until(lk, at, ready);
  }
};

// What a round of the running capture ended with.
enum class RoundsEnd { Reopen, EncoderFailed, Stopped };

class CaptureLoop {
 public:
  CaptureLoop(VideoSink& video, const ChatSink& data, ChatInbox& inbox, SessionControlState& control, InputRoute& route,
              bool inject, uint32_t bitrate, bool relayed, CaptureLoopDeps& deps)
      : video_(video),
        data_(data),
        inbox_(inbox),
        control_(control),
        route_(route),
        inject_(inject),
        relayed_(relayed),
        deps_(deps),
        clock_(*deps.clock),
        bitrate_(bitrate) {}

  void run() {
    // Every timestamp counts from here, across reopenings.
    loop_start_ = clock_.now();
    assertion_ = take_display_sleep_assertion(*deps_.power);
    if (!wake_display(*deps_.power, kWakeAtStartSeconds))
      log("(session_unix)디스플레이를 깨우지 못함 — 그래도 캡처 시도");
    last_input_ms_ = std::make_shared<LastInputMs>(0);

    for (;;) {
      if (stopped() || !open()) return finish();
      std::string reason;
      if (run_rounds(reason) != RoundsEnd::Reopen) return finish();
      if (!reopen(reason)) return finish();
    }
  }

 private:
  void log(std::string_view line) {
    if (deps_.log) deps_.log(line);
  }
  void notify_agent(std::string_view text) { send_auto_notice(data_, text); }
  // Only a session torn down by its owner stops the loop from outside.
  bool stopped() const { return deps_.stop.stop_requested(); }

  // Steps of an opening: attempts, retries, input thread, per-opening reset.
  bool open() {
    auto opened = codec::open_capture(deps_.capture);
    if (!opened && !opened.error().content_read) {
      // No shareable content: the Screen Recording permission is missing.
      log(fmt::format("(session_unix)화면 기록 권한 없음: {}", opened.error().text));
      notify_agent(kNoticeNoScreenRecordingAgent);
      show_auto_notice(inbox_, kNoticeNoScreenRecordingCustomer);
      open_privacy_pane(*deps_.permissions, kPaneScreenCapture);
      return false;
    }
    for (int retry = 1; !opened; ++retry) {
      if (stopped()) return false;
      if (retry > kCaptureStartRetries) {
        log(fmt::format("(session_unix)화면 캡처 시작 실패: {}", opened.error().text));
        notify_agent(kNoticeCaptureStartFailed);
        return false;
      }
      log(fmt::format("(session_unix)캡처 시작 재시도 {}: {}", retry, opened.error().text));
      (void)wake_display(*deps_.power, kWakeBeforeRetrySeconds);
      clock_.sleep_for(kCaptureRetryPause);
      opened = codec::open_capture(deps_.capture);
    }
    capture_ = std::move(*opened);
    log(fmt::format("(session_unix)화면 캡처 시작(ScreenCaptureKit, 디스플레이 {})", capture_->display_id));

    if (inject_) start_input();

    encoder_.reset();
    current_.reset();
    last_encode_.reset();
    pending_ = false;
    force_key_ = false;
    frame_counter_ = 0;
    last_sent_sets_.reset();
    encode_failure_logged_ = false;
    // The capture's start time; the loop's own clock is the one last_input_ms uses.
    last_frame_ms_ = clock_.monotonic_ms();
    stall_watch_.reset();
    return true;
  }

  void start_input() {
    if (first_open_ && !is_trusted()) {
      log("(session_unix)입력 제어 권한 없음 — 화면만 보냄");
      notify_agent(kNoticeNoAccessibilityAgent);
      show_auto_notice(inbox_, kNoticeNoAccessibilityCustomer);
      open_privacy_pane(*deps_.permissions, kPaneAccessibility);
    }
    // The input thread is started all the same: the permission may come later.
    if (!deps_.start_input || !deps_.start_input(route_, last_input_ms_, capture_->display_id)) {
      // Without a thread of its own, input of this opening is dropped; the
      // previous opening's thread (with its old display) must not go on.
      route_.clear();
      log("(session_unix)입력 스레드 시작 실패 — 화면만 보냄");
    }
  }

  bool is_trusted() { return is_accessibility_trusted(*deps_.permissions); }

  RoundsEnd run_rounds(std::string& reason) {
    for (;;) {
      if (stopped()) return RoundsEnd::Stopped;
      // Frame rate and its interval.
      uint32_t fps = control_.frame_rate.load();
      if (fps == 0) fps = kDefaultFrameRate;
      if (relayed_) fps = std::min(fps, kRelayedFrameRateCap);
      const nanoseconds interval = duration_cast<nanoseconds>(std::chrono::duration<double>(1.0 / double(fps)));

      // Wait for the newest frame, a stop reason, or the deadline.
      const nanoseconds now = clock_.now();
      nanoseconds deadline = now + duration_cast<nanoseconds>(kIdleWake);
      if (pending_) {
        deadline = now;
        if (last_encode_ && now - *last_encode_ < interval) deadline = *last_encode_ + interval;
      }
      std::optional<codec::CapturedFrame> frame;
      std::optional<std::string> stop;
      {
        codec::LatestFrameSlot& slot = *capture_->slot;
        auto lk = codec::lock_frame_slot(slot);
        clock_.wait_until(lk, slot.cv, deadline,
                          [&] { return slot.frame.has_value() || slot.stop_reason.has_value(); });
        if (slot.frame) {
          frame = std::move(slot.frame);
          slot.frame.reset();
          // The frame it replaces goes back to be filled again.
          if (current_) codec::give_back_pixels(slot, *current_);
        } else if (slot.stop_reason) {
          stop = slot.stop_reason;
        }
      }
      if (frame) {
        if (base::frame_tracer()) taken_ns_ = base::trace_clock_ns();
        last_frame_ms_ = clock_.monotonic_ms();
        stall_watch_.reset();
        current_ = std::move(frame);  // an older frame goes unencoded
        pending_ = true;
      } else if (stop) {
        reason = *stop;
        return RoundsEnd::Reopen;
      } else if (stalled()) {
        reason = std::string(kStallReason);
        return RoundsEnd::Reopen;
      }

      // Bitrate request.
      if (const uint32_t requested = control_.bitrate_request.exchange(0); requested != 0) {
        bitrate_ = requested;
        if (encoder_) {
          if (auto changed = deps_.encoder.change_bitrate(*encoder_, requested); changed) {
            force_key_ = true;
          } else {
            log(fmt::format("(session_unix)비트레이트 변경 실패: {}", changed.error().to_string()));
          }
        }
      }

      // Key-frame requests: the agent's (control state) or the road's own.
      bool asked = control_.keyframe_request.exchange(0) != 0;
      if (!asked) asked = video_.take_keyframe_request();
      if (asked || force_key_) {
        force_key_ = true;
        if (!current_ && !pending_) continue;
      } else if (!pending_) {
        continue;
      }

      // Pacing: at most one picture per interval.
      if (last_encode_ && clock_.now() - *last_encode_ < interval) {
        pending_ = true;
        continue;
      }
      if (!current_) {  // pending without a frame cannot happen; stay safe
        pending_ = false;
        continue;
      }

      // Picture size; a new size needs a new encoder.
      const uint32_t w = current_->width & ~1u;
      const uint32_t h = current_->height & ~1u;
      if (!encoder_ || encoder_->width() != w || encoder_->height() != h) {
        encoder_.reset();
        if (auto made = make_encoder(fps, w, h); !made) {
          log(fmt::format("(session_unix)인코더 생성 실패: {}", made.error().to_string()));
          notify_agent(kNoticeEncoderFailed);
          close_capture();
          return RoundsEnd::EncoderFailed;
        }
      }

      encode();
    }
  }

  bool stalled() {
    if (!stall_watch_) {
      const uint64_t input = last_input_ms_->load();
      if (input <= last_frame_ms_) return false;
      stall_watch_ = input;
    }
    const uint64_t now = clock_.monotonic_ms();
    const uint64_t since = now > *stall_watch_ ? now - *stall_watch_ : 0;
    return since >= kStallAfterInputMs;
  }

  std::expected<void, codec::CodecError> make_encoder(uint32_t fps, uint32_t w, uint32_t h) {
    if (w == 0 || h == 0) return std::unexpected(codec::CodecError::init(fmt::format("잘못된 해상도 {}x{}", w, h)));
    const int threads = encoder_thread_count(deps_.processors);
    auto made = deps_.encoder.create(float(fps), bitrate_, threads, w, h);
    if (!made) return std::unexpected(made.error());
    encoder_.emplace(std::move(*made));
    log(fmt::format("(session_unix)인코더 생성 {}x{} {}fps {}bps", w, h, fps, bitrate_));
    control_.capture_size.store((w << 16) | h);
    if (auto list = build_display_list(control_); list && data_.sink) send_control_message(*data_.sink, *list);
    return {};
  }

  void encode() {
    last_encode_ = clock_.now();
    base::FrameTracer* const tracer = base::frame_tracer();
    const int64_t encode_start = tracer ? base::trace_clock_ns() : 0;
    // Its pixels went back once the encoder held the picture.
    const bool held = deps_.encoder.encode_again && current_->pixels.empty();
    if (held && !encoder_->holds_picture()) {
      pending_ = false;  // cannot happen: the encoder that took the picture keeps it
      return;
    }
    auto out = held ? deps_.encoder.encode_again(*encoder_, force_key_)
                    : deps_.encoder.encode(*encoder_, *current_, force_key_);
    if (!held && deps_.encoder.encode_again && encoder_->holds_picture()) give_back_pixels();
    if (!out) {
      if (!encode_failure_logged_) {
        log(fmt::format("(session_unix)인코딩 실패: {}", out.error().to_string()));
        encode_failure_logged_ = true;
      }
      pending_ = false;
      return;
    }
    // Skipped by rate control: tried again one interval later.
    if (!*out) return;
    codec::EncodedFrame& au = **out;
    if (au.key) {
      // Parameter sets go out before the first key picture that needs them.
      const auto& sets = encoder_->parameter_sets();
      if (sets && (!last_sent_sets_ || *last_sent_sets_ != *sets)) {
        video_.send_parameter_sets(*sets);
        last_sent_sets_ = *sets;
      }
      force_key_ = false;
    }
    ++frame_counter_;
    if (tracer) {
      base::FrameTimes t;
      t.number = frame_counter_;
      t.key = au.key;
      t.bytes = static_cast<uint32_t>(au.data.size());
      t.slot = current_->slot_ns;
      t.taken = taken_ns_;
      t.encode_start = encode_start;
      t.converted = held ? encode_start : encoder_->converted_at();
      t.encoded = base::trace_clock_ns();
      tracer->encoded(t);
    }
    const auto since_start = duration_cast<milliseconds>(clock_.now() - loop_start_);
    video_.send_frame(frame_counter_, au.data, au.key, static_cast<uint32_t>(since_start.count()));
    pending_ = false;
  }

  // The encoder holds the current picture now: the frame's pixels go back to
  // the capture, which fills them with the next frame, so the loop keeps no
  // copy of its own.
  void give_back_pixels() {
    codec::LatestFrameSlot& slot = *capture_->slot;
    auto lk = codec::lock_frame_slot(slot);
    codec::give_back_pixels(slot, *current_);
    // Whether the slot took them or not, they go: the encoder holds the picture.
    current_->pixels = std::vector<uint8_t>();
  }

  void close_capture() {
    last_sent_sets_.reset();
    current_.reset();
    encoder_.reset();
    if (capture_) codec::drop_capture_session(std::move(capture_));
  }

  // True when the capture is to be opened again; false when the stops came too often.
  bool reopen(const std::string& reason) {
    log(fmt::format("(session_unix)화면 캡처 종료: {}", codec::CodecError::capture(reason).to_string()));
    close_capture();
    const nanoseconds now = clock_.now();
    std::erase_if(restarts_, [&](nanoseconds t) { return duration_cast<std::chrono::seconds>(now - t).count() >= 60; });
    if (restarts_.size() >= kMaxReopensPerMinute) {
      log("(session_unix)1분에 화면 캡처가 너무 자주 멈춤 — 중단");
      notify_agent(kNoticeCaptureStopped);
      return false;
    }
    restarts_.push_back(now);
    log(fmt::format("(session_unix)화면 캡처 다시 열기({}회째/1분)", restarts_.size()));
    clock_.sleep_for(kReopenPause);
    (void)wake_display(*deps_.power, kWakeBeforeReopenSeconds);
    first_open_ = false;
    return true;
  }

  // The end of every give-up: the input thread ends, the display may sleep.
  void finish() {
    close_capture();
    route_.clear();
    release_display_sleep_assertion(*deps_.power, assertion_.held, assertion_.id);
  }

  VideoSink& video_;
  const ChatSink& data_;
  ChatInbox& inbox_;
  SessionControlState& control_;
  InputRoute& route_;
  const bool inject_;
  const bool relayed_;
  CaptureLoopDeps& deps_;
  LoopClock& clock_;

  DisplaySleepAssertion assertion_;
  std::vector<nanoseconds> restarts_;
  bool first_open_ = true;
  std::unique_ptr<codec::CaptureSession> capture_;
  std::optional<codec::CapturedFrame> current_;
  bool pending_ = false;
  bool force_key_ = false;
  std::optional<nanoseconds> last_encode_;
  uint32_t frame_counter_ = 0;
  int64_t taken_ns_ = 0;  // when the current frame was taken (frame trace only)
  nanoseconds loop_start_{};
  uint64_t last_frame_ms_ = 0;
  std::optional<uint64_t> stall_watch_;
  std::shared_ptr<LastInputMs> last_input_ms_;
  uint32_t bitrate_;
  std::optional<codec::SwH264Encoder> encoder_;
  std::optional<std::vector<uint8_t>> last_sent_sets_;
  bool encode_failure_logged_ = false;
};

}  // namespace

LoopClock& system_loop_clock() {
  static SystemLoopClock clock;
  return clock;
}

EncoderOps default_encoder_ops() {
  EncoderOps ops;
  ops.create = [](float fps, uint32_t bitrate, int threads, uint32_t w, uint32_t h) {
    return codec::create_h264_encoder(fps, bitrate, threads, w, h);
  };
  ops.change_bitrate = [](codec::SwH264Encoder& enc, uint32_t bitrate) {
    return codec::change_h264_bitrate(enc, bitrate);
  };
  ops.encode = [](codec::SwH264Encoder& enc, const codec::CapturedFrame& frame, bool idr) {
    return codec::encode_frame(enc, frame, idr);
  };
  ops.encode_again = [](codec::SwH264Encoder& enc, bool idr) { return codec::encode_held_picture(enc, idr); };
  return ops;
}

CaptureLoopDeps capture_loop_deps(std::shared_ptr<platform::Desktop> desktop) {
  CaptureLoopDeps deps;
  deps.capture = desktop->capture;
  deps.power = desktop->power.get();
  deps.permissions = desktop->permissions.get();
  deps.clock = &system_loop_clock();
  deps.encoder = default_encoder_ops();
  // Holding the desktop here keeps the power and permissions the deps point
  // at alive for as long as the deps are.
  deps.start_input = [desktop](InputRoute& route, std::shared_ptr<LastInputMs> last, platform::DisplayId display) {
    return start_input_thread(route, std::move(last), display, desktop);
  };
  deps.processors = std::thread::hardware_concurrency();
  deps.log = [](std::string_view line) { app_debug_log("main", line); };
  return deps;
}

int encoder_thread_count(unsigned processors) {
  if (processors == 0) return 1;
  return static_cast<int>(std::clamp(processors / 2, 1u, 4u));
}

void capture_encode_loop(VideoSink& video, const ChatSink& data, ChatInbox& inbox, SessionControlState& control,
                         InputRoute& input_route, bool inject, uint32_t initial_bitrate, bool relayed,
                         CaptureLoopDeps& deps) {
  CaptureLoop(video, data, inbox, control, input_route, inject, initial_bitrate, relayed, deps).run();
}

}  // namespace drovane::target
