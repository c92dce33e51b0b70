/*
 * Makes the 48 kHz stereo Opus encoder, handing failures back as Init errors with the library's
 * error text; preparing system-sound capture always fails as unavailable.
 */
#include "drovane/codec/audio.h"

#include <fmt/format.h>
#include <opus/opus.h>

namespace drovane::codec {

void OpusEncoderDeleter::operator()(OpusEncoder* e) const {
  if (e) opus_encoder_destroy(e);
}

std::expected<OpusEncoderPtr, CodecError> create_opus_encoder() {
  int err = OPUS_OK;
  OpusEncoder* e = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  // An encoder returned together with an error code is destroyed before the error goes out, so a
  // failed creation leaves nothing behind.
  if (err != OPUS_OK || e == nullptr) {
    if (e) opus_encoder_destroy(e);
    return std::unexpected(CodecError::init(fmt::format("opus encoder: {}", opus_strerror(err))));
  }
  return OpusEncoderPtr(e);
}

std::expected<SystemAudioCapture, CodecError> prepare_system_audio_capture() {
  return std::unexpected(CodecError::unavailable());
}

}  // namespace drovane::codec
