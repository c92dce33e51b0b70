#pragma once
// What the WebRTC tests put on the session's side of a connection: a record
// of the wrapper's callbacks, and a video source standing in for the capture
// loop and the video write task.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/codec/h264.h"
#include "drovane/webrtc/peer.h"

namespace drovane::testing {

using namespace std::chrono_literals;
using webrtc::VideoRtpState;
using webrtc::WebRtcCallbacks;
using webrtc::WebRtcPeer;

// What the session's callbacks saw.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> messages;
  std::vector<std::chrono::steady_clock::time_point> keyframes;
  int dead = 0;
  std::function<void()> on_keyframe;

  WebRtcCallbacks callbacks() {
    WebRtcCallbacks c;
    c.message_route = [this](const std::string& label, std::vector<std::uint8_t> m) {
      std::lock_guard lk(mu);
      messages.emplace_back(label, std::move(m));
    };
    c.keyframe_request = [this] {
      std::function<void()> f;
      {
        std::lock_guard lk(mu);
        keyframes.push_back(std::chrono::steady_clock::now());
        f = on_keyframe;
      }
      if (f) f();
    };
    c.dead_connection = [this] {
      std::lock_guard lk(mu);
      ++dead;
    };
    return c;
  }
  int dead_count() {
    std::lock_guard lk(mu);
    return dead;
  }
  std::size_t message_count() {
    std::lock_guard lk(mu);
    return messages.size();
  }
  std::vector<std::chrono::steady_clock::time_point> keyframe_times() {
    std::lock_guard lk(mu);
    return keyframes;
  }
};

// The capture loop and the video write task in small: a moving picture at
// about 30 frames per second, a key picture whenever one is asked for, cut
// into RTP with the wrapper's video state.
class VideoFeeder {
 public:
  VideoFeeder(std::shared_ptr<WebRtcPeer> peer, Recorder& rec) : peer_(std::move(peer)) {
    std::lock_guard lk(rec.mu);
    rec.on_keyframe = [want = want_key_] { *want = true; };
    thread_ = std::thread([this] { run(); });
  }
  ~VideoFeeder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    auto enc = codec::create_h264_encoder(30.0f, 600'000, 1, 320, 240);
    ASSERT_TRUE(enc);
    codec::CapturedFrame frame;
    frame.width = 320, frame.height = 240, frame.stride = 320 * 4;
    frame.pixels.resize(320 * 240 * 4);
    for (int n = 0; !stop_; ++n) {
      for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
        const std::size_t px = i / 4;
        frame.pixels[i] = static_cast<std::uint8_t>(px % 320 + n * 4);
        frame.pixels[i + 1] = static_cast<std::uint8_t>(px / 320 * 2);
        frame.pixels[i + 2] = static_cast<std::uint8_t>(n * 8);
        frame.pixels[i + 3] = 255;
      }
      auto out = codec::encode_frame(*enc, frame, want_key_->exchange(false));
      if (out && *out) send((*out)->data);
      std::this_thread::sleep_for(33ms);
    }
  }

  void send(const std::vector<std::uint8_t>& au) {
    auto packets = peer_->with_video_rtp_state([&](VideoRtpState& st) {
      std::vector<std::vector<std::uint8_t>> out;
      auto payloads = st.payloader.payload(au);
      if (!payloads) return out;
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - st.start).count();
      const std::uint32_t ts = st.base_timestamp + static_cast<std::uint32_t>(us * 90000 / 1'000'000);
      for (std::size_t i = 0; i < payloads->size(); ++i)
        out.push_back(webrtc::build_rtp_packet(i + 1 == payloads->size(), st.next_sequence++, ts, (*payloads)[i]));
      return out;
    });
    peer_->write_video_rtp(packets);
  }

  std::shared_ptr<WebRtcPeer> peer_;
  std::shared_ptr<std::atomic<bool>> want_key_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace drovane::testing
