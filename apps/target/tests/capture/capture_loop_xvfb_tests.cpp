// The capture-and-encode loop on a real X server (the test runner's Xvfb,
// 1280x800), the real X11 capture and OpenH264, writing through the native
// video sink. The test opens the queued packets like the agent would,
// reassembles the H.264 stream and has ffmpeg decode it.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_loop.h"
#include "drovane/base/channel.h"
#include "drovane/platform/desktop.h"
#include "drovane/testing/files.h"
#include "drovane/testing/media_tools.h"
#include "drovane/testing/noise_pair.h"
#include "loop_test_util.h"
#include "native/native_video_sink.h"
#include "session_test_util.h"
// Last: X11's macros (None, Bool) break headers read after it.
#include "drovane/testing/xvfb.h"

namespace drovane::target {
namespace {

using namespace testing;
using drovane::testing::make_noise_pair;
using drovane::testing::NoisePair;
namespace mt = drovane::testing::media_tools;
using namespace drovane::testing::xvfb;
using drovane::testing::wait_until;

// The X11 backend, with a way to make the loop give up: the capture is
// stopped and may not be opened again.
class StoppableBackend final : public platform::CaptureBackend {
 public:
  // Once stop() has set refuse_, every display query fails, so the loop cannot reopen a display
  // and gives up; until then the X11 backend answers.
  std::expected<std::vector<platform::DisplayInfo>, std::string> shareable_displays() override {
    if (refuse_) return std::unexpected(std::string("테스트 종료"));
    return inner_->shareable_displays();
  }
  platform::DisplayId main_display_id() override { return inner_->main_display_id(); }
  std::optional<platform::PixelSize> display_mode_pixels(platform::DisplayId d) override {
    return inner_->display_mode_pixels(d);
  }
  std::expected<std::unique_ptr<platform::CaptureStream>, std::string> create_stream(
      platform::DisplayId d, const platform::StreamConfig& c) override {
    return inner_->create_stream(d, c);
  }
  // Each callback is kept with its user pointer so that stop() can fire it directly, and it is
  // still passed on to the X11 backend so that real screen changes also reach the loop.
  void register_reconfiguration_callback(platform::ReconfigurationCallback cb, void* user) override {
    {
      std::lock_guard lk(mu_);
      callbacks_.emplace_back(cb, user);
    }
    inner_->register_reconfiguration_callback(cb, user);
  }
  // The pair is erased under the same lock that stop() holds while it calls callbacks, so after
  // this returns stop() no longer calls it.
  void remove_reconfiguration_callback(platform::ReconfigurationCallback cb, void* user) override {
    {
      std::lock_guard lk(mu_);
      std::erase(callbacks_, std::make_pair(cb, user));
    }
    inner_->remove_reconfiguration_callback(cb, user);
  }
  // refuse_ is set before the callbacks fire, so when the loop reacts to the reconfiguration and
  // asks for displays again, it already gets the refusal.
  void stop() {
    refuse_ = true;
    std::lock_guard lk(mu_);
    for (auto& [cb, user] : callbacks_) cb(0, 0, user);
  }

 private:
  // Each StoppableBackend makes and owns its own X11 backend when it is constructed.
  std::shared_ptr<platform::CaptureBackend> inner_ = platform::make_x11_capture_backend();
  std::atomic<bool> refuse_{false};
  std::mutex mu_;
  std::vector<std::pair<platform::ReconfigurationCallback, void*>> callbacks_;
};

// Reads four bytes at `at` as a big-endian number, so bytes 00 00 00 02 give 2; callers must have
// at + 3 inside the vector.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct Rgb {
  int r, g, b;
};

TEST(CaptureLoopXvfb, NativePacketsDecodeFromTheFirstFrameAndShowTheScreen) {
  XConn x;
  ASSERT_TRUE(x.d);
  const int sw = DisplayWidth(x.d, 0), sh = DisplayHeight(x.d, 0);
  ASSERT_EQ(sw, 1280);
  ASSERT_EQ(sh, 800);
  // Four quadrants of known colours; the pointer sits on the centre line.
  solid_window(x.d, 0, 0, 640, 400, 0xff0000);
  solid_window(x.d, 640, 0, 640, 400, 0x00ff00);
  solid_window(x.d, 0, 400, 640, 400, 0x0000ff);
  solid_window(x.d, 640, 400, 640, 400, 0xffffff);
  // The pointer sits on the vertical centre line, low in the bottom half, away from the probe
  // points at y 200 and 600.
  warp_pointer(x.d, 640, 780);

  // The target end seals what the sink sends, and the agent end is used below to open it.
  NoisePair noise = make_noise_pair();
  auto secure = std::make_shared<transport::SecureStream>(noise.target);
  // The sink's sealed packets land in this queue, and the test reads them here in place of a
  // socket.
  auto queue = secure->outgoing().queue;
  NativeVideoSink video(secure);
  auto data = std::make_shared<RecordingSink>();
  ChatSink chat{data, false};
  ChatInbox inbox;
  SessionControlState control;
  InputRoute route;

  auto backend = std::make_shared<StoppableBackend>();
  CaptureLoopDeps deps = capture_loop_deps(drovane::platform::make_system_desktop());
  deps.capture = backend;
  std::mutex log_mu;
  std::vector<std::string> logs;
  // This runs on the loop thread, so every access to logs goes through log_mu.
  deps.log = [&](std::string_view l) {
    std::lock_guard lk(log_mu);
    logs.emplace_back(l);
  };

  // The 3'000'000 is the bit rate that appears in the expected encoder log line below.
  std::thread loop([&] { capture_encode_loop(video, chat, inbox, control, route, true, 3'000'000, false, deps); });

  // Collect until a few pictures arrived; pointer moves make new frames.
  struct Packet {
    uint8_t channel;
    std::vector<uint8_t> payload;
  };
  std::vector<Packet> packets;
  size_t frames = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int nudge = 0;
  // Stops after four pictures or after 90 seconds, whichever comes first; only channel-0 packets
  // count as pictures.
  while (frames < 4 && std::chrono::steady_clock::now() < give_up) {
    transport::Packet p;
    if (queue->recv_for(std::chrono::milliseconds(200), p) != base::RecvStatus::Ok) {
      // On a 200 ms timeout after the first picture, the pointer moves alternately to x 680 and x
      // 600 (nudge 1 gives 600 + 80, nudge 2 gives 600), so the screen changes and the loop has a
      // new frame to encode.
      if (frames > 0) warp_pointer(x.d, 600 + (++nudge % 2) * 80, 780);
      continue;
    }
    auto plain = transport::open_sealed(*noise.agent, p);
    ASSERT_TRUE(plain) << "every queued packet opens with the agent's keys";
    ASSERT_FALSE(plain->empty());
    // The first plaintext byte is the channel and the rest is the payload: 0 carries pictures and
    // 2 carries parameter sets.
    packets.push_back({(*plain)[0], std::vector<uint8_t>(plain->begin() + 1, plain->end())});
    if ((*plain)[0] == 0) ++frames;
  }
  // Stopping before join lets the loop give up on its own; joining before the asserts means the
  // thread has ended before any check can return.
  backend->stop();
  loop.join();
  // Only two pictures are required, because the deadline can end the collection before four
  // arrive.
  ASSERT_GE(frames, 2u) << "pictures arrived";
  EXPECT_FALSE(route.has_forwarder()) << "giving up ends the input thread";
  {
    std::lock_guard lk(log_mu);
    EXPECT_TRUE(contains(logs, "(session_unix)인코더 생성 1280x800 30fps 3000000bps"));
  }
  // Width goes in the upper 16 bits and height in the lower: 1280 << 16 | 800 = 83886880.
  EXPECT_EQ(control.capture_size.load(), (1280u << 16) | 800u);
  auto lists = display_lists(*data);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], (protocol::DisplayList{0, {{0, 1280, 800, 1}}}));

  // Reassemble: parameter sets and access units in queue order.
  ASSERT_EQ(packets[0].channel, 2) << "the parameter sets come before the first picture";
  std::vector<uint8_t> stream;
  // Picture payload layout: bytes 0–3 hold the frame number (big-endian, from 1), byte 4 the key
  // flag, bytes 5–8 a timestamp that never decreases, byte 9 zero, and the Annex-B access unit
  // starts at byte 10.
  uint32_t expect_number = 1, last_ts = 0;
  size_t pictures = 0;
  for (auto& pk : packets) {
    if (pk.channel == 2) {
      // Parameter sets are appended raw, so the stream has sets and access units in queue order,
      // which ffmpeg reads as a plain H.264 stream.
      stream.insert(stream.end(), pk.payload.begin(), pk.payload.end());
      continue;
    }
    ASSERT_EQ(pk.channel, 0);
    ASSERT_GT(pk.payload.size(), 10u);
    EXPECT_EQ(be32(pk.payload, 0), expect_number++);
    if (pictures == 0) {
      EXPECT_EQ(pk.payload[4], 1) << "frame 1 is a key picture";
    }
    const uint32_t ts = be32(pk.payload, 5);
    EXPECT_GE(ts, last_ts);
    last_ts = ts;
    EXPECT_EQ(pk.payload[9], 0);
    if (pictures == 0) {
      std::vector<uint8_t> au(pk.payload.begin() + 10, pk.payload.end());
      bool idr = false;
      // A NAL unit's type is the low five bits of its header byte, and type 5 is an IDR slice.
      for (auto [b, e] : mt::nal_units(au)) idr = idr || (au[b] & 31) == 5;
      EXPECT_TRUE(idr) << "frame 1 is an IDR picture";
    }
    stream.insert(stream.end(), pk.payload.begin() + 10, pk.payload.end());
    ++pictures;
  }

  const drovane::testing::TempFolder scratch("drovane-codec", std::filesystem::temp_directory_path());
  const auto& dir = scratch.path();
  drovane::testing::write_bytes(dir / "s.h264", stream);
  int st = -1;
  // Decodes to raw rgb24; 2>&1 sends ffmpeg's messages into err, so any decoder complaint fails
  // the empty check below.
  std::string err = mt::run("ffmpeg -v error -y -f h264 -i " + (dir / "s.h264").string() +
                                " -f rawvideo -pix_fmt rgb24 " + (dir / "d.rgb").string() + " 2>&1",
                            &st);
  ASSERT_EQ(st, 0) << err;
  EXPECT_TRUE(err.empty()) << err;
  auto rgb = drovane::testing::read_bytes(dir / "d.rgb");
  const size_t fsz = size_t{1280} * 800 * 3;
  // One picture is 1280 × 800 × 3 = 3072000 bytes, so the file size shows how many pictures
  // decoded.
  ASSERT_EQ(rgb.size(), fsz * pictures) << "every picture decodes, from frame 1 on";

  auto at = [&](size_t frame, int px, int py) {
    // Offset is frame × fsz + (py × 1280 + px) × 3; for frame 0 at (320, 200) that gives 256320 ×
    // 3 = 768960.
    const uint8_t* p = rgb.data() + frame * fsz + (size_t(py) * 1280 + size_t(px)) * 3;
    return Rgb{p[0], p[1], p[2]};
  };
  auto near = [](Rgb a, Rgb b) {
    // Allows up to 24 per channel for encoding loss and colour conversion.
    return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24;
  };
  const struct {
    int x, y;
    Rgb want;
  } probes[] = {{320, 200, {255, 0, 0}}, {960, 200, {0, 255, 0}}, {320, 600, {0, 0, 255}}, {960, 600, {255, 255, 255}}};
  // Checks the first decoded picture, which was decodable on its own, and the last one.
  for (size_t f : {size_t{0}, pictures - 1})
    for (auto& pr : probes) {
      Rgb got = at(f, pr.x, pr.y);
      EXPECT_TRUE(near(got, pr.want)) << "frame " << f << " at " << pr.x << "," << pr.y << ": " << got.r << " " << got.g
                                      << " " << got.b;
    }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace drovane::target
