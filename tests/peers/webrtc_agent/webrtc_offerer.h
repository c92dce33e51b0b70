#pragma once
// The agent's side of the WebRTC road for tests: a second webrtcbin that
// offers, as a browser does, receive-only video (several H.264 formats and
// VP8), optionally receive-only Opus, and opens data channels. It decodes
// the H.264 it receives with openh264dec (avdec_h264 when that is missing),
// keeps what arrives on its channels, and can ask for key pictures (PLI/FIR).
//
// Blocking and thread-safe: every wait takes a limit.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drovane::testpeers {

class WebRtcOfferer {
 public:
  struct Options {
    std::vector<std::string> channels = {"control", "chat"};
    bool offer_audio = false;                 // a receive-only Opus m-line first, as browsers order them
    std::string local_address = "127.0.0.1";  // the only address it gathers on
    std::chrono::milliseconds limit{20000};   // for its own promises and gathering
  };
  struct Message {
    std::string label;
    std::vector<std::uint8_t> bytes;
    bool text = false;
  };

  explicit WebRtcOfferer(Options options);
  WebRtcOfferer() : WebRtcOfferer(Options{}) {}
  ~WebRtcOfferer();
  WebRtcOfferer(const WebRtcOfferer&) = delete;
  WebRtcOfferer& operator=(const WebRtcOfferer&) = delete;

  // An offer with all its candidates (set as local description). Throws on failure.
  std::string create_offer();
  // A further offer from the same connection (same DTLS certificate); not
  // applied locally.
  std::string create_reoffer();
  // Throws when the answer is refused.
  void apply_answer(const std::string& sdp);

  bool wait_connected(std::chrono::milliseconds limit);
  bool wait_frames(int count, std::chrono::milliseconds limit);
  int frames() const;
  // Width and height of the decoded pictures (0 before the first).
  std::pair<int, int> picture_size() const;
  // The answer's video payload type as the receiver's caps give it (-1 before any).
  int received_payload_type() const;

  // Asks the sender for a key picture: with all_headers the receiver sends a
  // full intra request where negotiated, otherwise a picture-loss indication.
  bool request_key_frame(bool all_headers = false);

  // Opens one more channel (the label may repeat one already open).
  void open_channel(const std::string& label);
  bool wait_channel_open(const std::string& label, std::chrono::milliseconds limit);
  bool send_text(const std::string& label, const std::string& text);
  bool send_binary(const std::string& label, const std::vector<std::uint8_t>& bytes);
  bool wait_messages(std::size_t count, std::chrono::milliseconds limit);
  std::vector<Message> messages() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace drovane::testpeers
