#include "media/audio_switch.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "drovane/base/log.h"
#include "drovane/codec/audio.h"

namespace drovane::target {

bool audio_switch_pass(std::atomic<bool>& audio_flag) {
  if (!audio_flag.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  }
  auto capture = codec::prepare_system_audio_capture();
  auto encoder = codec::create_opus_encoder();
  // There is no system-sound source here, so nothing is ever encoded or sent;
  // the capture's error is the one worth reporting.
  if (!capture) {
    base::debug_log("audio", fmt::format("오디오 초기화 실패: {}", capture.error().to_string()));
  } else if (!encoder) {
    base::debug_log("audio", fmt::format("오디오 초기화 실패: {}", encoder.error().to_string()));
  }
  audio_flag.store(false, std::memory_order_release);
  return true;  // the encoder, if made, is freed here
}

void audio_encoder_loop(std::atomic<bool>& audio_flag, std::stop_token stop) {
  while (!stop.stop_requested()) audio_switch_pass(audio_flag);
}

}  // namespace drovane::target
