// The capture-and-encode loop against the fake capture backend, fake display
// power and permissions, a scripted clock and recording sinks, with the real
// OpenH264 encoder on small pictures.
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/capture_loop.h"
#include "drovane/base/byte_order.h"
#include "drovane/base/channel.h"
#include "drovane/platform/capture_fake.h"
#include "drovane/platform/fake/desktop.h"
#include "drovane/platform/fake/permissions.h"
#include "drovane/platform/fake/power.h"
#include "drovane/testing/noise_pair.h"
#include "drovane/transport/noise.h"
#include "loop_test_util.h"
#include "native/native_video_sink.h"
#include "power/display_power.h"
#include "session_test_util.h"

namespace drovane::target {
namespace {

using namespace testing;
using drovane::testing::make_noise_pair;
using drovane::testing::NoisePair;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The only display the backend offers; the loop's log lines name it as display 7.
constexpr platform::DisplayId kDisplay = 7;
// The loop puts this prefix before every automatic chat and customer notice, so the expected texts
// below are built from it.
const std::string kPrefix = "[자동 안내] ";

// The fake backend, with create_stream able to fail a given number of times.
class CountingBackend final : public platform::FakeCaptureBackend {
 public:
  // Counts every call, failed ones included, so tests can see how many openings were tried. While
  // failures_left is positive, each call uses one up and fails with "busy"; after that it opens a
  // normal stream.
  std::expected<std::unique_ptr<platform::CaptureStream>, std::string> create_stream(
      platform::DisplayId display, const platform::StreamConfig& config) override {
    ++create_calls;
    if (failures_left > 0) {
      --failures_left;
      return std::unexpected(std::string("busy"));
    }
    return FakeCaptureBackend::create_stream(display, config);
  }
  int create_calls = 0;
  int failures_left = 0;
};

// One call to the encode hook, recorded before the real encoder runs. It holds the script-clock
// time, the first pixel read big-endian (so it compares directly with kRed and the other
// constants), the picture size and whether an IDR was asked.
struct EncodeCall {
  int64_t at_ms;
  uint32_t colour;  // the first pixel, B G R A
  uint32_t width, height;
  bool want_idr;
};
// The arguments of each encoder creation, recorded even when fail_create then makes it fail.
struct CreateCall {
  float fps;
  uint32_t bitrate;
  int threads;
  uint32_t width, height;
};

// Connects capture_encode_loop to the counting backend, the fake power and permissions, the script
// clock and recording sinks. Each encoder hook records its call and then hands it to the real
// OpenH264 ops, so a test sees both what the loop asked for and what the codec produced.
class CaptureLoopTest : public ::testing::Test {
 protected:
  CaptureLoopTest() {
    backend->set_displays({{kDisplay, 1440, 900}});
    // Makes kDisplay both the only display and the main one, so each opening captures it.
    backend->set_main_display(kDisplay);
    // Awake by default; the sleeping-display test turns this on.
    power.asleep = false;
    deps.capture = backend;
    deps.power = &power;
    deps.permissions = &permissions;
    deps.clock = &clock;
    // Eight processors make encoder_thread_count give 4 threads; EncoderThreads checks the full
    // rule.
    deps.processors = 8;
    deps.log = [this](std::string_view l) { logs.emplace_back(l); };
    const EncoderOps real = default_encoder_ops();
    deps.encoder.create = [this, real](float fps, uint32_t bitrate, int threads, uint32_t w,
                                       uint32_t h) -> std::expected<codec::SwH264Encoder, codec::CodecError> {
      creates.push_back({fps, bitrate, threads, w, h});
      // The creation is recorded first and only then refused, so `creates` still lists the
      // attempt.
      if (fail_create) return std::unexpected(codec::CodecError::init("테스트 생성 실패"));
      return real.create(fps, bitrate, threads, w, h);
    };
    deps.encoder.change_bitrate = [this, real](codec::SwH264Encoder& enc,
                                               uint32_t b) -> std::expected<void, codec::CodecError> {
      bitrate_changes.push_back(b);
      // Same pattern for rate changes: the change is recorded, then fail_bitrate makes it fail
      // with a codec error.
      if (fail_bitrate) return std::unexpected(codec::CodecError::init("테스트"));
      return real.change_bitrate(enc, b);
    };
    deps.encoder.encode = [this, real](codec::SwH264Encoder& enc, const codec::CapturedFrame& f, bool idr) {
      uint32_t c = 0;
      // The first four bytes read big-endian give back the colour word: kRed is stored as 00 00 FF
      // FF and reads as 0x0000FFFF. A buffer shorter than four bytes records 0.
      if (f.pixels.size() >= 4) c = base::load_be<uint32_t>(f.pixels.data());
      encodes.push_back({clock.elapsed_ms(), c, f.width, f.height, idr});
      return real.encode(enc, f, idr);
    };
    // Records the display and keeps the last-input cell the loop hands over, so tests can fake
    // pointer moves. It installs a forwarder so route.has_forwarder later shows whether the loop
    // removed it. Returning true reports that input started.
    deps.start_input = [this](InputRoute& r, std::shared_ptr<LastInputMs> last, platform::DisplayId d) {
      input_starts.push_back(d);
      last_input = last;
      r.replace(std::make_unique<ChannelInputForwarder>(std::make_shared<InputChannel>()));
      return true;
    };
  }

  // `inject` turns on remote input, which brings the input thread, the Accessibility check and the
  // stall watch. `bitrate` is the starting rate, and `relayed` caps the frame rate (see
  // FrameRateTest).
  void run(bool inject = false, uint32_t bitrate = 3'000'000, bool relayed = false) {
    capture_encode_loop(video, chat, inbox, control, route, inject, bitrate, relayed, deps);
  }

  // A grey frame with a small square of `colour` (B G R A bytes) in its
  // top-left corner, at `t`. Pictures that differ only there are no scene
  // change, so the encoder makes ordinary (non-key) pictures of them.
  void frame_at(milliseconds t, uint32_t w, uint32_t h, uint32_t colour) {
    // The push is scheduled on the script clock, so the sample appears only when the loop's time
    // reaches `t`.
    clock.at(t, [this, w, h, colour] {
      // Every byte starts at 0x80, including alpha, so the background is not exactly kGrey, whose
      // alpha is FF.
      std::vector<uint8_t> px(size_t{w} * h * 4, 0x80);
      // The square is at most 4x4 and smaller on smaller pictures. Byte k of each pixel takes the
      // colour's k-th byte counted from the top, so the stored bytes are B G R A in order.
      for (uint32_t y = 0; y < std::min(h, 4u); ++y)
        for (uint32_t x = 0; x < std::min(w, 4u); ++x)
          for (int k = 0; k < 4; ++k) px[(size_t{y} * w + x) * 4 + k] = uint8_t(colour >> (24 - 8 * k));
      platform::CaptureSample s;
      s.status = uint32_t(platform::FrameStatus::Complete);
      // Row stride is width × 4 with no padding, and the last field marks the buffer as not
      // flipped or otherwise special.
      s.pixels = platform::PixelBufferView{px.data(), px.size(), w, h, size_t{w} * 4, false};
      backend->push_sample(s);
    });
  }
  void stop_at(milliseconds t) {
    // A reconfiguration ends the current capture; the loop counts this as a stop and reopens the
    // capture.
    clock.at(t, [this] { backend->fire_reconfiguration(kDisplay, 0); });
  }
  // Ends the loop at `t`: the capture stops and may not be opened again.
  void end_at(milliseconds t) {
    clock.at(t, [this] {
      // Failing content first makes the reopening that the reconfiguration triggers find capture
      // refused, which ends the loop. That is why the ending adds the screen-recording notice in
      // some tests.
      backend->fail_content("끝");
      backend->fire_reconfiguration(kDisplay, 0);
    });
  }
  // Each call empties the inbox, so a second call returns only newer lines.
  std::vector<std::string> customer_lines() { return inbox.drain(); }

  // Shared because deps.capture holds the same backend and the tests also inspect it.
  std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
  platform::fake::FakeDisplayPower power;
  platform::fake::FakePermissions permissions;
  ScriptClock clock;
  CaptureLoopDeps deps;
  RecordingVideoSink video;
  std::shared_ptr<RecordingSink> data = std::make_shared<RecordingSink>();
  ChatSink chat{data, false};
  ChatInbox inbox;
  SessionControlState control;
  InputRoute route;

  std::vector<std::string> logs;
  std::vector<CreateCall> creates;
  std::vector<uint32_t> bitrate_changes;
  std::vector<EncodeCall> encodes;
  std::vector<platform::DisplayId> input_starts;
  std::shared_ptr<LastInputMs> last_input;
  bool fail_create = false;
  bool fail_bitrate = false;
};

// Colour words in the frame's B G R A byte order. kGrey is the 0x80 background with opaque alpha.
constexpr uint32_t kRed = 0x0000FFFF, kBlue = 0xFF0000FF, kGreen = 0x00FF00FF, kGrey = 0x808080FF;

TEST_F(CaptureLoopTest, FirstFrameIsAnIdrNumberOneWithItsParameterSetsSentBefore) {
  frame_at(50ms, 64, 48, kRed);
  end_at(1000ms);
  run();

  EXPECT_TRUE(contains(logs, "(session_unix)화면 캡처 시작(ScreenCaptureKit, 디스플레이 7)"));
  EXPECT_TRUE(contains(logs, "(session_unix)인코더 생성 64x48 30fps 3000000bps"));
  ASSERT_GE(video.events.size(), 2u);
  EXPECT_EQ(video.events[0].kind, VideoEvent::Sets);
  EXPECT_TRUE(has_nal(video.events[0].bytes, 7));
  EXPECT_TRUE(has_nal(video.events[0].bytes, 8));
  const VideoEvent& f = video.events[1];
  EXPECT_EQ(f.kind, VideoEvent::Frame);
  EXPECT_EQ(f.number, 1u);
  EXPECT_TRUE(f.key);
  EXPECT_TRUE(has_nal(f.bytes, 5));
  EXPECT_EQ(f.ts, 50u) << "milliseconds since the loop started";
  ASSERT_EQ(encodes.size(), 1u);
  EXPECT_EQ(encodes[0].at_ms, 50) << "the first frame is encoded at once";

  // Width sits in the high 16 bits and height in the low: 64 << 16 | 48 = 4194352.
  EXPECT_EQ(control.capture_size.load(), (64u << 16) | 48u);
  auto lists = display_lists(*data);
  ASSERT_EQ(lists.size(), 1u);
  // One display list, sent once the first picture's size is known.
  EXPECT_EQ(lists[0], (protocol::DisplayList{0, {{0, 64, 48, 1}}}));
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].threads, 4) << "half of 8 processors";
  EXPECT_FLOAT_EQ(creates[0].fps, 30.0f);

  // The display-sleep assertion is held for the run and released at the end.
  EXPECT_EQ(power.assertion_names, std::vector<std::string>{"Drovane remote session"});
  EXPECT_TRUE(power.held.empty());
}

// Processors halved, then held between 1 and 4: 0 gives 1, 6 gives 3, 9 gives 4 (integer halving),
// 64 gives 4.
TEST(EncoderThreads, HalfTheProcessorsBetweenOneAndFour) {
  struct Case {
    unsigned processors;
    int threads;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {6, 3}, {8, 4}, {9, 4}, {64, 4}};
  for (auto c : cases) EXPECT_EQ(encoder_thread_count(c.processors), c.threads) << c.processors;
}

// A request of 0 gives the default 30. A relayed road caps at 30, so 60 relayed becomes 30 while
// 10 relayed stays 10.
struct RateCase {
  uint32_t requested;
  bool relayed;
  int expected;
};
class FrameRateTest : public CaptureLoopTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(FrameRateTest, FramesPerSecondFollowTheRequestAndTheRelayCap) {
  const RateCase c = GetParam();
  // Set before run, so the loop reads the request from its start.
  control.frame_rate = c.requested;
  // A new picture every 5 ms for two seconds; only the pacing limits the rate.
  for (auto t = 100ms; t < 2100ms; t += 5ms) frame_at(t, 32, 32, (t.count() / 5) % 2 ? kRed : kBlue);
  end_at(2500ms);
  run(false, 3'000'000, c.relayed);
  int in_second = 0;
  for (auto& e : encodes)
    if (e.at_ms >= 1000 && e.at_ms < 2000) ++in_second;
  EXPECT_EQ(in_second, c.expected);
  ASSERT_FALSE(creates.empty());
  // The encoder is also created at the paced rate, not at the requested one.
  EXPECT_FLOAT_EQ(creates[0].fps, float(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Rates, FrameRateTest,
                         ::testing::Values(RateCase{0, false, 30}, RateCase{0, true, 30}, RateCase{60, false, 60},
                                           RateCase{60, true, 30}, RateCase{10, true, 10}, RateCase{45, false, 45}),
                         [](const ::testing::TestParamInfo<RateCase>& i) {
                           // Produces test names such as Requested60Relayed.
                           return fmt::format("Requested{}{}", i.param.requested,
                                              i.param.relayed ? "Relayed" : "Direct");
                         });

TEST_F(CaptureLoopTest, TwoFramesWithinAnIntervalOnlyTheNewerIsEncodedWhenItEnds) {
  frame_at(50ms, 32, 32, kRed);
  frame_at(55ms, 32, 32, kBlue);
  frame_at(60ms, 32, 32, kGreen);
  end_at(1000ms);
  run();
  // Red is encoded at once. Blue is replaced by green before the 1/30 s interval ends, so only
  // green follows, at 50 + 33 = 83 ms.
  ASSERT_EQ(encodes.size(), 2u);
  EXPECT_EQ(encodes[0].colour, kRed);
  EXPECT_EQ(encodes[1].colour, kGreen);
  EXPECT_EQ(encodes[1].at_ms, 83) << "50 ms + 1/30 s";
  auto frames = video.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].number, 2u);
  EXPECT_FALSE(frames[1].key);
}

TEST_F(CaptureLoopTest, KeyFrameRequestsReencodeTheStillScreenAndWaitForTheFirstFrame) {
  // Asked before any frame: kept until the first one.
  clock.at(20ms, [this] { control.keyframe_request = 1; });
  frame_at(50ms, 32, 32, kRed);
  frame_at(200ms, 32, 32, kBlue);
  // The agent asks while the screen is still.
  clock.at(500ms, [this] { control.keyframe_request = 1; });
  // The road asks (a dropped picture).
  clock.at(800ms, [this] { video.request_key = true; });
  end_at(1500ms);
  run();

  // Four encodes: red as an IDR (the early request was kept), blue as an ordinary picture, then
  // blue again as an IDR for each later request.
  ASSERT_EQ(encodes.size(), 4u);
  EXPECT_TRUE(encodes[0].want_idr);
  EXPECT_FALSE(encodes[1].want_idr);
  EXPECT_TRUE(encodes[2].want_idr);
  EXPECT_EQ(encodes[2].colour, kBlue) << "the last frame again";
  EXPECT_GE(encodes[2].at_ms, 500);
  EXPECT_LE(encodes[2].at_ms, 600) << "an idle loop looks at requests every 100 ms";
  EXPECT_TRUE(encodes[3].want_idr);
  EXPECT_GE(encodes[3].at_ms, 800);
  EXPECT_LE(encodes[3].at_ms, 900);

  auto frames = video.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_FALSE(frames[1].key);
  EXPECT_TRUE(frames[2].key);
  EXPECT_TRUE(has_nal(frames[2].bytes, 5));
  EXPECT_TRUE(frames[3].key);
  EXPECT_EQ(frames[3].number, 4u);
  EXPECT_EQ(video.sets_count(), 1u) << "unchanged parameter sets are not sent again";
}

// As the app runs it: once the encoder holds a picture the frame's pixels go
// back to the capture, and requests for a key frame of the still screen are
// encoded from the encoder's own copy.
TEST_F(CaptureLoopTest, KeyFramesOfTheStillScreenComeFromTheEncodersCopyOfThePicture) {
  struct AgainCall {
    int64_t at_ms;
    bool want_idr;
  };
  std::vector<AgainCall> again;
  const EncoderOps real = default_encoder_ops();
  ASSERT_TRUE(real.encode_again);
  // Replaces re-encoding with a recording hook. It checks that the encoder still holds the last
  // picture, which is what lets the loop avoid converting the frame again.
  deps.encoder.encode_again = [&](codec::SwH264Encoder& enc, bool idr) {
    again.push_back({clock.elapsed_ms(), idr});
    EXPECT_TRUE(enc.holds_picture());
    return real.encode_again(enc, idr);
  };
  clock.at(20ms, [this] { control.keyframe_request = 1; });
  frame_at(50ms, 32, 32, kRed);
  frame_at(200ms, 32, 32, kBlue);
  clock.at(500ms, [this] { control.keyframe_request = 1; });
  clock.at(800ms, [this] { video.request_key = true; });
  frame_at(1100ms, 32, 32, kGreen);
  end_at(1500ms);
  run();

  ASSERT_EQ(encodes.size(), 3u) << "each new frame is converted once";
  EXPECT_EQ(encodes[0].colour, kRed);
  EXPECT_EQ(encodes[1].colour, kBlue);
  EXPECT_EQ(encodes[2].colour, kGreen);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(again[0].want_idr);
  EXPECT_GE(again[0].at_ms, 500);
  EXPECT_LE(again[0].at_ms, 600);
  EXPECT_TRUE(again[1].want_idr);
  EXPECT_GE(again[1].at_ms, 800);
  EXPECT_LE(again[1].at_ms, 900);

  auto frames = video.frames();
  // Five pictures: red, blue, two IDRs re-encoded from the held picture, then green as an ordinary
  // picture.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_FALSE(frames[1].key);
  EXPECT_TRUE(frames[2].key);
  EXPECT_TRUE(has_nal(frames[2].bytes, 5));
  EXPECT_TRUE(frames[3].key);
  EXPECT_FALSE(frames[4].key) << "the next frame is an ordinary picture again";
  EXPECT_EQ(frames[4].number, 5u);
}

TEST_F(CaptureLoopTest, SizeChangeRebuildsTheEncoderAtEvenSizeAndSendsANewDisplayList) {
  frame_at(50ms, 64, 48, kRed);
  // Odd sides are rounded down to even, so 1365x767 becomes 1364x766.
  frame_at(300ms, 1365, 767, kBlue);
  end_at(1000ms);
  run();

  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1].width, 1364u);
  EXPECT_EQ(creates[1].height, 766u);
  EXPECT_TRUE(contains(logs, "(session_unix)인코더 생성 1364x766 30fps 3000000bps"));
  // 1364 << 16 | 766: the packed size follows the rounded picture, not the captured one.
  EXPECT_EQ(control.capture_size.load(), (1364u << 16) | 766u);
  auto lists = display_lists(*data);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1], (protocol::DisplayList{0, {{0, 1364, 766, 1}}}));

  // New parameter sets go out before the new size's first (key) picture.
  ASSERT_EQ(video.events.size(), 4u);
  EXPECT_EQ(video.events[2].kind, VideoEvent::Sets);
  EXPECT_NE(video.events[2].bytes, video.events[0].bytes);
  EXPECT_EQ(video.events[3].kind, VideoEvent::Frame);
  EXPECT_TRUE(video.events[3].key);
  EXPECT_EQ(video.events[3].number, 2u) << "numbering runs on within one opening";
}

TEST_F(CaptureLoopTest, BitrateRequestRebuildsTheEncoderAndForcesAnIdr) {
  frame_at(50ms, 32, 32, kRed);
  clock.at(300ms, [this] { control.bitrate_request = 50'000; });
  frame_at(400ms, 32, 32, kBlue);
  end_at(1000ms);
  run();
  EXPECT_EQ(bitrate_changes, std::vector<uint32_t>{50'000});
  EXPECT_EQ(control.bitrate_request.load(), 0u) << "the request is taken";
  // The still picture is encoded again at the next look (an idle loop looks
  // every 100 ms), as an IDR picture at the new rate.
  ASSERT_EQ(encodes.size(), 3u);
  // Between the request at 300 ms and the blue frame at 400 ms, so the picture re-encoded is red.
  EXPECT_GE(encodes[1].at_ms, 300);
  EXPECT_LT(encodes[1].at_ms, 400);
  EXPECT_EQ(encodes[1].colour, kRed);
  EXPECT_TRUE(encodes[1].want_idr);
  EXPECT_FALSE(encodes[2].want_idr);
  auto frames = video.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[1].key);
  EXPECT_FALSE(frames[2].key);
  EXPECT_EQ(creates.size(), 1u) << "the picture size did not change";
}

TEST_F(CaptureLoopTest, FailedBitrateChangeKeepsTheOldEncoderAndTheNewRateWaitsForTheNext) {
  fail_bitrate = true;
  frame_at(50ms, 32, 32, kRed);
  clock.at(300ms, [this] { control.bitrate_request = 1'000'000; });
  frame_at(400ms, 32, 32, kBlue);
  // A new size makes a new encoder, now at the requested rate.
  frame_at(600ms, 48, 32, kGreen);
  end_at(1000ms);
  run();
  EXPECT_TRUE(contains(logs, "(session_unix)비트레이트 변경 실패: initialization failed: 테스트"));
  ASSERT_EQ(encodes.size(), 3u);
  // Because the change failed, no IDR was forced and blue is an ordinary picture.
  EXPECT_FALSE(encodes[1].want_idr);
  ASSERT_EQ(creates.size(), 2u);
  // The rate that was asked for but not applied is kept, and the encoder built for 48x32 uses it.
  EXPECT_EQ(creates[1].bitrate, 1'000'000u);
}

TEST_F(CaptureLoopTest, BitrateRequestBeforeTheFirstFrameSetsTheEncodersRate) {
  clock.at(10ms, [this] { control.bitrate_request = 1'800'000; });
  frame_at(50ms, 32, 32, kRed);
  end_at(500ms);
  run();
  // With no encoder yet, the request is applied at creation instead of through change_bitrate.
  EXPECT_TRUE(bitrate_changes.empty());
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].bitrate, 1'800'000u);
  EXPECT_TRUE(contains(logs, "(session_unix)인코더 생성 32x32 30fps 1800000bps"));
}

TEST_F(CaptureLoopTest, PointerMoveWithoutANewFrameReopensTheCaptureAfterOneAndAHalfSeconds) {
  frame_at(50ms, 32, 32, kRed);
  // The last-input cell holds absolute clock time (start_ms + 100). No frame follows until 2500
  // ms, so the stall watch stops the capture.
  clock.at(100ms, [this] { last_input->store(clock.start_ms() + 100); });
  frame_at(2500ms, 32, 32, kBlue);
  end_at(3000ms);
  run(true);

  const std::string stop =
      "(session_unix)화면 캡처 종료: capture failed: 원격 입력 뒤 화면이 갱신되지 않음(스트림 멈춤)";
  ASSERT_TRUE(contains(logs, stop));
  EXPECT_TRUE(contains(logs, "(session_unix)화면 캡처 다시 열기(1회째/1분)"));
  auto streams = backend->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0].stopped);
  EXPECT_EQ(input_starts.size(), 2u) << "a new input thread at every opening";

  // After the reopening: frame 1 again, a key picture with its parameter sets,
  // and a timestamp that kept growing.
  auto frames = video.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].number, 1u);
  EXPECT_TRUE(frames[1].key);
  // The timestamp counts from the loop's start, not from the reopening.
  EXPECT_EQ(frames[1].ts, 2500u);
  EXPECT_EQ(video.sets_count(), 2u);
  ASSERT_EQ(video.events.size(), 4u);
  EXPECT_EQ(video.events[2].kind, VideoEvent::Sets);
}

TEST_F(CaptureLoopTest, StallFiresAtOneAndAHalfSecondsAfterTheInputNotBefore) {
  frame_at(50ms, 32, 32, kRed);
  clock.at(100ms, [this] { last_input->store(clock.start_ms() + 100); });
  int64_t stopped_at = -1;
  // Replaces the log hook to note the clock time of the first capture stop.
  deps.log = [&](std::string_view l) {
    if (l.find("화면 캡처 종료") != std::string_view::npos && stopped_at < 0) stopped_at = clock.elapsed_ms();
    logs.emplace_back(l);
  };
  end_at(3000ms);
  run(true);
  // The input at 100 ms plus 1500 ms gives 1600. The upper bound allows the watch to notice up to
  // 100 ms late.
  EXPECT_GE(stopped_at, 1600);
  EXPECT_LT(stopped_at, 1700);
}

TEST_F(CaptureLoopTest, PointerMovesWhileFramesKeepComingDoNothing) {
  // A frame every 100 ms, each followed 20 ms later by a pointer move.
  for (auto t = 50ms; t < 3000ms; t += 100ms) {
    frame_at(t, 32, 32, (t.count() / 100) % 2 ? kRed : kBlue);
    // Each move is stored as absolute time and comes 20 ms after a frame, so no move ever waits
    // 1.5 s for a new picture.
    clock.at(t + 20ms, [this, t] { last_input->store(clock.start_ms() + uint64_t(t.count()) + 20); });
  }
  end_at(3050ms);
  run(true);
  EXPECT_EQ(count_lines(logs, "원격 입력 뒤 화면이 갱신되지 않음"), 0u);
  EXPECT_EQ(count_lines(logs, "화면 캡처 다시 열기"), 1u) << "only the scripted end";
}

TEST_F(CaptureLoopTest, NinthStopWithinAMinuteEndsTheLoopWithTheStopNotice) {
  frame_at(50ms, 32, 32, kRed);
  // Stops at 1 s, 2 s, … 9 s. The first eight are reopened; the ninth within a minute ends the
  // loop.
  for (int k = 1; k <= 9; ++k) stop_at(milliseconds(k * 1000));
  clock.set_limit(20s);
  run(true);

  for (int n = 1; n <= 8; ++n)
    EXPECT_TRUE(contains(logs, fmt::format("(session_unix)화면 캡처 다시 열기({}회째/1분)", n))) << n;
  EXPECT_FALSE(contains(logs, "(9회째/1분)"));
  EXPECT_EQ(
      count_lines(logs, "(session_unix)화면 캡처 종료: capture failed: " + std::string(codec::kReconfiguredReason)),
      9u);
  EXPECT_TRUE(contains(logs, "(session_unix)1분에 화면 캡처가 너무 자주 멈춤 — 중단"));
  EXPECT_EQ(chat_texts(*data), std::vector<std::string>{kPrefix + "고객 PC에서 화면 공유가 중지되었습니다."});
  EXPECT_EQ(backend->streams().size(), 9u);
  // Every callback the loop registered is removed again by the time it ends.
  EXPECT_EQ(backend->registered_callbacks(), 0u);
  EXPECT_FALSE(route.has_forwarder()) << "the input thread ends";
  EXPECT_TRUE(power.held.empty());
  // The loop ends at the ninth stop, at 9 s.
  EXPECT_EQ(clock.elapsed_ms(), 9000);
}

TEST_F(CaptureLoopTest, AStopSixtySecondsAfterTheFirstOfEightStartsANinthReopening) {
  for (int k = 1; k <= 8; ++k) stop_at(milliseconds(k * 1000));
  stop_at(61'000ms);  // the first reopening (at 1 s) is 60 s old now
  stop_at(61'500ms);  // eight within the minute again (2 s is 59.5 s old)
  clock.set_limit(100s);
  run();
  // Eight reopenings, then a ninth at 61 s because the one at 1 s has left the window. That ninth
  // is counted as the 8th again, which is why "8회째" appears twice.
  EXPECT_EQ(count_lines(logs, "(session_unix)화면 캡처 다시 열기("), 9u);
  EXPECT_EQ(count_lines(logs, "(session_unix)화면 캡처 다시 열기(8회째/1분)"), 2u);
  EXPECT_TRUE(contains(logs, "(session_unix)1분에 화면 캡처가 너무 자주 멈춤 — 중단"));
  EXPECT_EQ(clock.elapsed_ms(), 61'500);
}

TEST_F(CaptureLoopTest, WithoutScreenRecordingPermissionBothSidesAreToldAndThePaneOpens) {
  // Capture is refused from the very first opening.
  backend->fail_content("권한 없음");
  // The forwarder is put in place beforehand to show that the loop clears the route.
  route.replace(std::make_unique<ChannelInputForwarder>(std::make_shared<InputChannel>()));
  run(true);
  EXPECT_TRUE(contains(logs, "(session_unix)화면 기록 권한 없음: 권한 없음"));
  EXPECT_EQ(chat_texts(*data), std::vector<std::string>{
                                   kPrefix + "고객 Mac에서 화면 기록 권한이 허용되지 않아 화면이 표시되지 않습니다."});
  EXPECT_EQ(customer_lines(),
            std::vector<std::string>{kPrefix +
                                     "화면을 보여 주려면 시스템 설정 → 개인정보 보호 및 보안 → 화면 및 시스템 오디오 "
                                     "녹음에서 Drovane를 켠 뒤 다시 연결해 주세요."});
  EXPECT_EQ(permissions.opened_urls,
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"});
  EXPECT_EQ(backend->create_calls, 0) << "no retry without the permission";
  EXPECT_TRUE(input_starts.empty());
  EXPECT_FALSE(route.has_forwarder());
  EXPECT_TRUE(power.held.empty());
  // No time passes, since there are no retry pauses.
  EXPECT_EQ(clock.elapsed_ms(), 0);
}

TEST_F(CaptureLoopTest, CaptureThatWillNotStartIsTriedSevenTimesThenGivenUp) {
  backend->failures_left = 100;
  run();
  // Seven attempts with six retries between them.
  EXPECT_EQ(backend->create_calls, 7);
  for (int n = 1; n <= 6; ++n)
    EXPECT_TRUE(contains(logs, fmt::format("(session_unix)캡처 시작 재시도 {}: 스트림 생성 실패: busy", n))) << n;
  EXPECT_FALSE(contains(logs, "재시도 7"));
  EXPECT_TRUE(contains(logs, "(session_unix)화면 캡처 시작 실패: 스트림 생성 실패: busy"));
  EXPECT_EQ(chat_texts(*data),
            std::vector<std::string>{kPrefix + "고객 PC에서 화면 캡처를 시작하지 못해 화면이 표시되지 않습니다."});
  EXPECT_TRUE(customer_lines().empty());
  EXPECT_EQ(clock.elapsed_ms(), 3000) << "six pauses of 500 ms";
  EXPECT_TRUE(power.held.empty());
}

TEST_F(CaptureLoopTest, CaptureThatStartsOnTheThirdAttemptRuns) {
  backend->failures_left = 2;
  // The frame arrives after the two 500 ms retry pauses.
  frame_at(1500ms, 32, 32, kRed);
  end_at(2000ms);
  run();
  EXPECT_EQ(count_lines(logs, "(session_unix)캡처 시작 재시도"), 2u);
  EXPECT_TRUE(contains(logs, "(session_unix)화면 캡처 시작(ScreenCaptureKit, 디스플레이 7)"));
  EXPECT_EQ(video.frames().size(), 1u);
}

TEST_F(CaptureLoopTest, PictureWithASideOfZeroEndsTheLoopWithTheEncoderNotice) {
  route.replace(std::make_unique<ChannelInputForwarder>(std::make_shared<InputChannel>()));
  // A 1x1 picture rounds down to 0x0. The loop refuses it before calling create, which is why
  // `creates` stays empty.
  frame_at(50ms, 1, 1, kRed);
  run();
  EXPECT_TRUE(contains(logs, "(session_unix)인코더 생성 실패: initialization failed: 잘못된 해상도 0x0"));
  EXPECT_EQ(chat_texts(*data),
            std::vector<std::string>{kPrefix + "고객 PC에서 영상 인코더를 시작하지 못해 화면이 표시되지 않습니다."});
  EXPECT_TRUE(creates.empty());
  auto streams = backend->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0].stopped) << "the capture is closed";
  EXPECT_FALSE(route.has_forwarder());
  EXPECT_TRUE(power.held.empty());
  // The size stays unset because no encoder was ever made.
  EXPECT_EQ(control.capture_size.load(), 0u);
}

TEST_F(CaptureLoopTest, EncoderThatCannotBeMadeEndsTheLoop) {
  fail_create = true;
  frame_at(50ms, 32, 32, kRed);
  run();
  EXPECT_TRUE(contains(logs, "(session_unix)인코더 생성 실패: initialization failed: 테스트 생성 실패"));
  EXPECT_EQ(chat_texts(*data).size(), 1u);
  // No display list and no video are sent when the encoder cannot be made.
  EXPECT_TRUE(display_lists(*data).empty());
  EXPECT_TRUE(video.events.empty());
}

TEST_F(CaptureLoopTest, EncodeErrorsAreLoggedOncePerOpeningAndTheLoopGoesOn) {
  // 3842 wide: the encoder is made, but OpenH264 refuses the picture.
  frame_at(50ms, 3842, 2, kRed);
  frame_at(200ms, 3842, 2, kBlue);
  stop_at(400ms);
  frame_at(800ms, 3842, 2, kRed);
  end_at(1200ms);
  run();
  // Logged once for the first opening and once after the stop at 400 ms reopens the capture.
  EXPECT_EQ(count_lines(logs, "(session_unix)인코딩 실패: encode failed: Encoder max resolution"), 2u);
  EXPECT_EQ(encodes.size(), 3u) << "a failed picture is not tried again";
  EXPECT_TRUE(video.events.empty());
}

TEST_F(CaptureLoopTest, MissingAccessibilityIsToldOnTheFirstOpeningOnlyAndInputStartsAnyway) {
  permissions.trusted = false;
  stop_at(500ms);
  end_at(1500ms);
  run(true);
  EXPECT_EQ(count_lines(logs, "(session_unix)입력 제어 권한 없음 — 화면만 보냄"), 1u);
  // The second notice comes from the capture refusal that end_at scripts.
  EXPECT_EQ(chat_texts(*data), (std::vector<std::string>{
                                   kPrefix + "고객 Mac에서 입력 제어 권한이 허용되지 않아 화면만 볼 수 있습니다.",
                                   kPrefix + "고객 Mac에서 화면 기록 권한이 허용되지 않아 화면이 표시되지 않습니다."}));
  auto lines = customer_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kPrefix +
                          "상담원이 마우스·키보드로 도우려면 시스템 설정 → 개인정보 보호 및 보안 → 기기 제어 및 데이터 "
                          "접근(손쉬운 사용)에서 Drovane를 켠 뒤 다시 연결해 주세요.");
  ASSERT_FALSE(permissions.opened_urls.empty());
  EXPECT_EQ(permissions.opened_urls[0],
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
  // Input still starts at both openings even without the permission.
  EXPECT_EQ(input_starts, (std::vector<platform::DisplayId>{kDisplay, kDisplay}));
}

TEST_F(CaptureLoopTest, ViewOnlySessionStartsNoInputAndAsksNoPermission) {
  permissions.trusted = false;
  end_at(500ms);
  run(false);
  EXPECT_TRUE(input_starts.empty());
  // A view-only run never prompts for trust.
  EXPECT_TRUE(permissions.trust_prompts.empty());
  EXPECT_FALSE(contains(logs, "입력 제어 권한 없음"));
}

TEST_F(CaptureLoopTest, InputThreadThatCannotStartLeavesTheRouteEmpty) {
  // The input thread reports that it could not start.
  deps.start_input = [](InputRoute&, std::shared_ptr<LastInputMs>, platform::DisplayId) { return false; };
  route.replace(std::make_unique<ChannelInputForwarder>(std::make_shared<InputChannel>()));
  frame_at(50ms, 32, 32, kRed);
  // Checked in the middle of the run: the loop cleared the forwarder that had been placed
  // beforehand.
  clock.at(100ms, [this] { EXPECT_FALSE(route.has_forwarder()); });
  end_at(500ms);
  run(true);
  EXPECT_EQ(video.frames().size(), 1u) << "video goes on";
}

TEST_F(CaptureLoopTest, DisplayThatStaysAsleepIsLoggedAndCaptureIsTriedAnyway) {
  power.asleep = true;
  // The display does not wake on activity. The 1x1 frame ends the loop right after capture starts.
  power.activity_wakes = false;
  frame_at(50ms, 1, 1, kRed);  // ends the loop without a reopening
  run();
  EXPECT_TRUE(contains(logs, "(session_unix)디스플레이를 깨우지 못함 — 그래도 캡처 시도"));
  EXPECT_TRUE(contains(logs, "(session_unix)화면 캡처 시작(ScreenCaptureKit, 디스플레이 7)"));
  EXPECT_EQ(power.activity_names, std::vector<std::string>{"Drovane remote session start"});
}

// The native sink inside the loop: while more than 512 KiB wait, non-key
// pictures are dropped and the next picture is an IDR one.
TEST_F(CaptureLoopTest, NativeBacklogDropsNonKeyPicturesAndTheNextIsAnIdr) {
  auto noise = make_noise_pair();
  auto stream = std::make_shared<transport::SecureStream>(noise.target);
  // The stream's outgoing queue and byte counter; storing into pending_bytes simulates a backlog.
  auto queue = stream->outgoing().queue;
  auto pending = stream->outgoing().pending_bytes;
  NativeVideoSink sink(stream);

  frame_at(50ms, 32, 32, kRed);
  // 600 000 bytes is more than 512 KiB (524 288), so the backlog rule applies.
  clock.at(100ms, [&] { pending->store(600'000); });
  frame_at(200ms, 32, 32, kBlue);   // dropped
  frame_at(300ms, 32, 32, kGreen);  // forced IDR, sent despite the backlog
  clock.at(350ms, [&] { pending->store(0); });
  frame_at(400ms, 32, 32, kGrey);  // an ordinary picture again
  end_at(1000ms);
  capture_encode_loop(sink, chat, inbox, control, route, false, 3'000'000, false, deps);

  std::vector<std::pair<uint32_t, bool>> sent;  // frame number, key
  int sets = 0;
  while (auto p = queue->try_recv()) {
    auto plain = transport::open_sealed(*noise.agent, *p);
    ASSERT_TRUE(plain);
    ASSERT_FALSE(plain->empty());
    // The first plaintext byte marks the kind: 2 for parameter sets, 0 for a picture. For a
    // picture, bytes 1–4 hold its big-endian number and byte 5 its key flag.
    if ((*plain)[0] == 2) ++sets;
    if ((*plain)[0] != 0) continue;
    ASSERT_GE(plain->size(), 11u);
    const uint32_t n = base::load_be<uint32_t>(plain->data() + 1);
    sent.emplace_back(n, (*plain)[5] == 1);
  }
  // Picture 2 (blue) was encoded but dropped. Picture 3 went out as an IDR despite the backlog,
  // and picture 4, after the backlog cleared, is ordinary.
  EXPECT_EQ(sent, (std::vector<std::pair<uint32_t, bool>>{{1, true}, {3, true}, {4, false}}));
  EXPECT_EQ(sets, 1);
  ASSERT_EQ(encodes.size(), 4u);
  EXPECT_FALSE(encodes[1].want_idr);
  EXPECT_TRUE(encodes[2].want_idr);
}

// The deps the app makes from its desktop reach that desktop's pieces: the
// capture, the display power (woken, the sleep assertion held for the run),
// the permissions (the Accessibility pane) and an input thread posting through
// an event source the desktop opened, which closes when the loop ends.
TEST_F(CaptureLoopTest, DepsMadeFromTheDesktopUseItsPieces) {
  platform::fake::FakeDesktop fake;
  fake.capture = backend;
  fake.power->asleep = true;
  fake.permissions->trusted = false;
  // Deps built from the fake desktop. Only their capture, power, permissions and input hook
  // replace the fixture's; the clock and encoder hooks stay the fixture's.
  const CaptureLoopDeps from_desktop = capture_loop_deps(fake.desktop());
  EXPECT_EQ(from_desktop.capture, backend);
  deps.capture = from_desktop.capture;
  deps.power = from_desktop.power;
  deps.permissions = from_desktop.permissions;
  deps.start_input = from_desktop.start_input;

  frame_at(50ms, 64, 48, kRed);
  end_at(1000ms);
  run(true);

  // The desktop's power received the activity and assertion under the loop's own names.
  EXPECT_EQ(fake.power->activity_names, std::vector<std::string>{std::string(kUserActivityName)});
  EXPECT_EQ(fake.power->assertion_names, std::vector<std::string>{std::string(kDisplaySleepAssertionName)});
  EXPECT_TRUE(fake.power->held.empty()) << "released when the loop ends";
  // Accessibility at the first opening; screen recording when the ending
  // reopening finds capture refused.
  EXPECT_EQ(
      fake.permissions->opened_urls,
      (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
                                "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"}));
  EXPECT_FALSE(route.has_forwarder());
  EXPECT_TRUE(fake.input->wait_source_closed(20s)) << "the input thread opened the desktop's source and ended";
  EXPECT_TRUE(power.activity_names.empty() && power.assertion_names.empty()) << "the fixture's own power is unused";
}

}  // namespace
}  // namespace drovane::target
