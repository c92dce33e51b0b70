#pragma once
// What the test agent does once the session is up, as a step machine fed with
// the opened messages (channel byte first) and driven from one thread. It
// talks to the outside only through the send and say callbacks, so a test can
// play the target's side without a network.
//
// Received all along: video (decoded, counted, the watched pixel), control
// messages (reported), chat lines (acknowledged, reported), clipboard texts
// (reported), test-channel messages (checked, echoed on request).
// Steps, in order: frames reached, move, chat lines (each until acknowledged), folder
// listing (until answered), clipboard text sent, expected items, PNG, DONE,
// SessionEnd.
//
// The PNG shows the conversation as the target drew it: after the expected
// chat line arrives, and after each line of ours is acknowledged, the PNG
// waits for a picture that differs from the newest one then and for the
// screen to hold still. Pictures and chat travel on one ordered stream, and
// the target sends its line before its window draws it, so every picture
// received before the line is older than the drawing.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "agent_options.h"
#include "agent_video.h"

namespace drovane::testagent {

// Control characters (and backslashes) written as \n, \r, \t, \\ or \xHH.
std::string printable(std::string_view text);

class AgentScript {
 public:
  // A whole message, channel byte first (sealing is the caller's business).
  using Send = std::function<bool(std::span<const uint8_t>)>;
  using Say = std::function<void(const std::string&)>;

  AgentScript(AgentOptions opts, Send send, Say say);

  // Opens the stream dump and sends the numbered test messages. An error
  // text when the run cannot go on.
  std::expected<void, std::string> start();

  void on_message(std::span<const uint8_t> message);

  // Moves through the steps as far as what was received allows, sending as
  // it goes. True once everything (SessionEnd included, with --end) is done;
  // an error (failed() then holds) also ends the script.
  bool advance();

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // What the script is waiting for (for the time-out report).
  std::string waiting_for() const;

  const VideoReceiver& video() const { return video_; }

  // The agent's request id of its folder listing.
  static constexpr uint32_t kListRequestId = 1;

 private:
  enum class Step { Frames, Move, Chat, ListDir, ClipSend, Expect, Finish, End, Done };

  void on_video(std::span<const uint8_t> payload);
  void on_control(std::span<const uint8_t> payload);
  void on_chat(std::span<const uint8_t> payload);
  void on_file(std::span<const uint8_t> payload);
  void on_clip(std::span<const uint8_t> payload);
  void on_test(std::span<const uint8_t> message);
  bool send_on(uint8_t channel, std::span<const uint8_t> payload);
  void fail(std::string text);
  int frames_wanted() const;

  AgentOptions opts_;
  Send send_;
  Say say_;
  VideoReceiver video_;
  Step step_ = Step::Frames;

  // Picture counts of the wait for the expected line's drawing.
  static constexpr int kRedrawTolerance = 24;    // coding noise, not a change
  static constexpr size_t kRedrawSamples = 64;   // more than this many changed samples: redrawn
  static constexpr int kSteadyPictures = 5;      // this many unchanged pictures in a row: drawn
  static constexpr int kMaxSettlePictures = 90;  // no change, or no stillness, this long: taken anyway

  void watch_reply_drawing_from_here();
  void watch_reply_drawing();
  bool reply_drawing_pending() const;

  std::optional<Rgb> pixel_;
  // Set when the expected chat line arrives or a line of ours is acknowledged
  // and a PNG is wanted: the newest picture then (none when none had come).
  std::optional<std::optional<I420Picture>> before_reply_;
  std::optional<I420Picture> settle_previous_;  // once redrawn, the picture before the newest
  int steady_pictures_ = 0;
  int settle_pictures_ = 0;
  bool reply_drawn_ = false;
  uint32_t chat_sequence_ = 0;  // of the line last sent; line n carries n
  bool chat_acked_ = false;
  bool sent_listing_ = false;
  bool listing_answered_ = false;
  bool expected_chat_seen_ = false;
  bool expected_clip_seen_ = false;
  int test_received_ = 0;
  bool test_out_of_order_ = false;
  std::string error_;
};

}  // namespace drovane::testagent
