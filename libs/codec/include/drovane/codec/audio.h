#pragma once
// System-sound capture and the Opus encoder of the remote-audio switch.
#include <expected>
#include <memory>

#include "drovane/codec/error.h"

struct OpusEncoder;

namespace drovane::codec {

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const;  // opus_encoder_destroy
};
using OpusEncoderPtr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

// 48000 Hz, two channels, the audio application; Init "opus encoder: {}".
std::expected<OpusEncoderPtr, CodecError> create_opus_encoder();

// Capturing the system sound has no backend on this platform: always
// CodecError::Unavailable.
struct SystemAudioCapture {};
std::expected<SystemAudioCapture, CodecError> prepare_system_audio_capture();

}  // namespace drovane::codec
