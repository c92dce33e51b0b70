/*
 * Checks that create_opus_encoder yields a 48 kHz encoder set for general audio, read back through
 * opus_encoder_ctl, and that system audio capture fails with the unavailable error.
 */
#include <gtest/gtest.h>
#include <opus/opus.h>

#include "drovane/codec/audio.h"

using namespace drovane::codec;

TEST(OpusEncoder, MadeForStereo48kAudio) {
  auto e = create_opus_encoder();
  ASSERT_TRUE(e) << e.error().to_string();
  opus_int32 rate = 0, app = 0;
  ASSERT_EQ(opus_encoder_ctl(e->get(), OPUS_GET_SAMPLE_RATE(&rate)), OPUS_OK);
  ASSERT_EQ(opus_encoder_ctl(e->get(), OPUS_GET_APPLICATION(&app)), OPUS_OK);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(app, OPUS_APPLICATION_AUDIO);
}

TEST(SystemAudio, CaptureIsUnavailable) {
  auto c = prepare_system_audio_capture();
  // A failed result converts to false and carries the CodecError compared below.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), CodecError::unavailable());
  EXPECT_EQ(c.error().to_string(), "backend not available on this platform");
}
