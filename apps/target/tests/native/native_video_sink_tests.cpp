// The native video sink: packet layout on channels 0 and 2, and dropping of
// non-key pictures above 512 KiB queued and of key pictures above 8 MiB.
#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/testing/noise_pair.h"
#include "native/native_video_sink.h"
#include "session_test_util.h"

namespace drovane::target {
namespace {

using namespace testing;
using drovane::testing::make_noise_pair;
using drovane::testing::NoisePair;

// Built fresh in each test so the outgoing queue and its pending-bytes counter start empty; the
// stream seals with the target end of the noise pair and drain opens with the agent end.
struct SinkRig {
  NoisePair noise = make_noise_pair();
  std::shared_ptr<transport::SecureStream> stream = std::make_shared<transport::SecureStream>(noise.target);
  std::shared_ptr<transport::PacketQueue> queue = stream->outgoing().queue;
  // Shared with the stream, so tests can read the counter the sink updates and also store a
  // backlog into it directly.
  std::shared_ptr<std::atomic<uint64_t>> pending = stream->outgoing().pending_bytes;
  NativeVideoSink sink{stream};

  // The opened plaintexts of everything queued so far (channel byte first).
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> out;
    // Runs until the queue is empty; a packet that fails to open is marked as a failure and left
    // out of the result.
    while (auto p = queue->try_recv()) {
      auto plain = transport::open_sealed(*noise.agent, *p);
      EXPECT_TRUE(plain);
      if (plain) out.push_back(*plain);
    }
    return out;
  }
};

TEST(NativeVideoSink, FramePacketCarriesTheTenByteHeaderOnChannelZero) {
  SinkRig rig;
  const std::vector<uint8_t> au = B({0, 0, 0, 1, 0x65, 0xAA, 0xBB});
  rig.sink.send_frame(0x01020304, au, true, 0x0A0B0C0D);
  auto sent = rig.drain();
  ASSERT_EQ(sent.size(), 1u);
  // Trace: channel 0, frame number 0x01020304 big-endian, key flag 1, the fourth argument
  // 0x0A0B0C0D big-endian, a tenth header byte of 0, then the 7 AU bytes.
  EXPECT_EQ(sent[0], B({0, 1, 2, 3, 4, 1, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0, 1, 0x65, 0xAA, 0xBB}));
  // The counter holds the sealed size: 1 channel byte + 10 + 7, one chunk.
  EXPECT_EQ(rig.pending->load(), transport::sealed_size(18));
  EXPECT_EQ(rig.sink.queued_bytes(), transport::sealed_size(18));

  rig.sink.send_frame(7, au, false, 40);
  sent = rig.drain();
  ASSERT_EQ(sent.size(), 1u);
  // A non-key frame: flag 0, frame number 7 and 40 in the same places, and the tenth byte is still
  // 0.
  EXPECT_EQ(std::vector<uint8_t>(sent[0].begin(), sent[0].begin() + 11), B({0, 0, 0, 0, 7, 0, 0, 0, 0, 40, 0}));
}

TEST(NativeVideoSink, ParameterSetsGoOnChannelTwoWithoutHeader) {
  SinkRig rig;
  const auto sets = B({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3});
  rig.sink.send_parameter_sets(sets);
  auto sent = rig.drain();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> expected{2};
  expected.insert(expected.end(), sets.begin(), sets.end());
  EXPECT_EQ(sent[0], expected);
}

TEST(NativeVideoSink, PicturesAreDroppedAboveTheirBacklogBoundAndAKeyPictureIsAskedFor) {
  struct Case {
    uint64_t queued;
    bool key;
    bool sent;
  } cases[] = {{0, false, true},      {524'288, false, true},  {524'289, false, false},  {10'000'000, false, false},
               {524'289, true, true}, {8'388'608, true, true}, {8'388'609, true, false}, {100'000'000, true, false}};
  // Non-key pictures pass up to 524,288 bytes queued (512 KiB) and key pictures up to 8,388,608 (8
  // MiB), both inclusive; one byte more drops the picture.
  for (auto c : cases) {
    SinkRig rig;
    // Fakes a backlog with nothing actually queued, so the drop decision rests on this counter
    // alone.
    rig.pending->store(c.queued);
    rig.sink.send_frame(5, B({0, 0, 1, 0x41}), c.key, 1);
    EXPECT_EQ(rig.drain().size(), c.sent ? 1u : 0u) << c.queued << " key " << c.key;
    // A key-frame request is raised only when a picture was dropped, and taking it clears it.
    EXPECT_EQ(rig.sink.take_keyframe_request(), !c.sent) << c.queued;
    EXPECT_FALSE(rig.sink.take_keyframe_request()) << "the request is taken once";
  }
}

TEST(NativeVideoSink, IsTheNativeKind) {
  SinkRig rig;
  EXPECT_EQ(rig.sink.sink_kind(), 3);
  EXPECT_FALSE(rig.sink.take_keyframe_request());
}

}  // namespace
}  // namespace drovane::target
