/*
 * Plays the agent's side of a session. on_message sorts each received message by its first byte
 * into video decoding, control reports, chat, file, clipboard and test-channel handlers. These
 * update counters and flags and print report lines through say_. advance reads those flags to walk
 * a fixed sequence of steps (frames, mouse move, chat lines, folder listing, clipboard,
 * expectations, PNG, SessionEnd), sending what each step needs and returning false while it waits.
 * start runs once before the message loop, and the handlers and advance share state on one thread
 * without locking. The first failure is kept in error_ and stops the steps.
 */
#include "agent_script.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "drovane/protocol/chat.h"
#include "drovane/protocol/clip_msg.h"
#include "drovane/protocol/codec.h"
#include "drovane/protocol/control.h"
#include "drovane/protocol/file_msg.h"
#include "drovane/protocol/input.h"
#include "drovane/testing/test_channel.h"

namespace drovane::testagent {

namespace proto = drovane::protocol;
using proto::channel_byte;
using proto::ChannelId;

namespace {

// A colour step this small is coding noise, not a change on the screen.
constexpr int kPixelTolerance = 24;

// Nanoseconds from CLOCK_MONOTONIC, which has an unspecified starting point; only differences
// between readings mean anything.
uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// A change on any one channel beyond the tolerance counts. (100,100,100) to (124,100,100) differs
// by exactly 24 and is no change, while (125,100,100) is one.
bool differs(const Rgb& a, const Rgb& b) {
  return std::abs(int(a.r) - int(b.r)) > kPixelTolerance || std::abs(int(a.g) - int(b.g)) > kPixelTolerance ||
         std::abs(int(a.b) - int(b.b)) > kPixelTolerance;
}

// Names the opcode of every message and adds fields for some kinds. Texts from the target pass
// through printable so the report stays on one line.
std::string describe_control(const proto::ControlMsg& m) {
  std::string out = fmt::format("CONTROL opcode={}", proto::control_opcode(m));
  if (auto* op = std::get_if<proto::SessionOpening>(&m))
    out += fmt::format(" value={}", op->value);
  else if (auto* dl = std::get_if<proto::DisplayList>(&m)) {
    out += fmt::format(" current={} displays={}", dl->current, dl->entries.size());
    for (const auto& e : dl->entries)
      out += fmt::format(" [{}:{}x{}{}]", e.index, e.width, e.height, e.primary ? " primary" : "");
  } else if (auto* br = std::get_if<proto::SetBitrate>(&m))
    out += fmt::format(" bitrate={}", br->bits_per_second);
  else if (auto* fr = std::get_if<proto::SetFrameRate>(&m))
    out += fmt::format(" fps={}", fr->frames_per_second);
  else if (auto* au = std::get_if<proto::SetAudio>(&m))
    out += fmt::format(" audio={}", au->enabled);
  else if (auto* id = std::get_if<proto::AgentIdentity>(&m))
    out += fmt::format(" channel={} agent={} controller={}", id->channel, printable(id->agent_id),
                       printable(id->controller));
  return out;
}

}  // namespace

// Bytes at or above 0x80 pass unchanged, so UTF-8 text stays readable. A tab becomes backslash-t,
// byte 0x01 becomes backslash-x01, and a backslash itself is doubled so that escapes in the output
// cannot be confused with literal text.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(char(c));
  }
  return out;
}

AgentScript::AgentScript(AgentOptions opts, Send send, Say say)
    : opts_(std::move(opts)), send_(std::move(send)), say_(std::move(say)) {}

// Must run once before messages are handled. It refuses when the decoder was not created, opens
// the optional stream dump before any video arrives, and sends all numbered test messages at once,
// numbered from 0, before any step.
std::expected<void, std::string> AgentScript::start() {
  if (!video_.ready()) return std::unexpected(std::string("OpenH264 decoder could not be created"));
  if (!opts_.h264_path.empty())
    if (auto r = video_.dump_stream_to(opts_.h264_path); !r) return std::unexpected(r.error());
  for (int i = 0; i < opts_.send_count; ++i)
    if (!send_(numbered_message(i))) return std::unexpected(std::string("send failed"));
  if (opts_.send_count > 0) say_(fmt::format("SENT {}", opts_.send_count));
  return {};
}

// For example, --png with --frames 0 still waits for one picture, and --frames 5 waits for 5.
int AgentScript::frames_wanted() const {
  // A mouse move is only useful once the target's capture is open (its input
  // route is empty until then), and a PNG needs a picture.
  const int at_least = (opts_.move || !opts_.png_path.empty()) ? 1 : 0;
  return std::max(opts_.frames, at_least);
}

bool AgentScript::send_on(uint8_t channel, std::span<const uint8_t> payload) {
  const auto framed = proto::frame_tagged_payload(channel, payload);
  return send_(framed);
}

// Keeps only the first error, so a later failure does not hide its cause.
void AgentScript::fail(std::string text) {
  if (error_.empty()) error_ = std::move(text);
}

// The first byte selects the channel and the rest is the payload. The test channel alone is handed
// the whole message, because numbered_seq reads it and the echo sends it back channel byte
// included. Messages on unknown channels are dropped.
void AgentScript::on_message(std::span<const uint8_t> message) {
  if (message.empty()) return;
  const auto payload = message.subspan(1);
  switch (message[0]) {
    case channel_byte(ChannelId::VideoFrames):
      on_video(payload);
      break;
    case channel_byte(ChannelId::VideoParameterSets):
      video_.on_parameter_sets(payload);
      break;
    case channel_byte(ChannelId::Control):
      on_control(payload);
      break;
    case channel_byte(ChannelId::Chat):
      on_chat(payload);
      break;
    case channel_byte(ChannelId::File):
      on_file(payload);
      break;
    case channel_byte(ChannelId::Clip):
      on_clip(payload);
      break;
    case kTestChannel:
      on_test(message);
      break;
    default:
      break;
  }
}

void AgentScript::on_video(std::span<const uint8_t> payload) {
  // Only packets that complete a decoded picture go further; anything else reports nothing here.
  if (video_.on_video_packet(payload) != VideoReceiver::FrameResult::Decoded) return;
  const auto& pic = *video_.last_picture();
  const uint64_t n = video_.decoded();
  // Runs for each decoded picture, before the reports, so the reply watch sees every picture.
  watch_reply_drawing();
  // Reports pictures 1, 30, 60 and so on.
  if (n == 1 || n % 30 == 0) say_(fmt::format("VIDEO {} {}x{}", n, pic.width, pic.height));
  if (opts_.watch_pixel) {
    const auto [x, y] = *opts_.watch_pixel;
    // A watched pixel outside the current picture's size is skipped for that picture.
    if (x < pic.width && y < pic.height) {
      const Rgb c = pic.rgb_at(x, y);
      // pixel_ moves only when a change is reported. A slow drift is therefore measured against
      // the last reported colour and shows up once its total exceeds the tolerance.
      if (!pixel_ || differs(*pixel_, c)) {
        say_(fmt::format("PIXEL t={} rgb={:02x}{:02x}{:02x} frame={}", monotonic_ns(), c.r, c.g, c.b, n));
        pixel_ = c;
      }
    }
  }
}

void AgentScript::on_control(std::span<const uint8_t> payload) {
  auto m = proto::decode_control_message(payload);
  if (!m) {
    // A control message that does not decode is reported by its size only, and the steps carry on.
    say_(fmt::format("CONTROL-MALFORMED {} bytes", payload.size()));
    return;
  }
  say_(describe_control(*m));
}

void AgentScript::on_chat(std::span<const uint8_t> payload) {
  auto m = proto::decode_chat_message(payload);
  if (!m) return;
  if (auto* ack = std::get_if<proto::ChatAck>(&*m)) {
    // Only the acknowledgement of the line last sent counts, and only once. chat_sequence_ 0 means
    // no line was sent yet, so any ack arriving then is ignored.
    if (chat_sequence_ != 0 && ack->sequence == chat_sequence_ && !chat_acked_) {
      chat_acked_ = true;
      say_(fmt::format("CHAT-ACK {}", chat_sequence_));
      // Each acknowledged line restarts the reply watch, so the PNG shows the screen after the
      // last of our lines.
      watch_reply_drawing_from_here();
    }
    return;
  }
  const auto& line = std::get<proto::ChatLine>(*m);
  // Acknowledge first, as the viewer does, then report.
  send_on(channel_byte(ChannelId::Chat), proto::encode_chat_message(proto::ChatAck{line.sequence}));
  say_("CHAT-IN " + printable(line.text));
  // The expected text may appear anywhere in a line, and only the first matching line starts the
  // reply watch.
  if (opts_.expect_chat && !expected_chat_seen_ && line.text.find(*opts_.expect_chat) != std::string::npos) {
    expected_chat_seen_ = true;
    watch_reply_drawing_from_here();
  }
}

// Does nothing without --png. Takes the current last picture as the screen from before and clears
// the settle counters, so a watch started again later begins from scratch.
void AgentScript::watch_reply_drawing_from_here() {
  if (opts_.png_path.empty()) return;
  before_reply_.emplace(video_.last_picture());
  settle_previous_.reset();
  steady_pictures_ = 0;
  settle_pictures_ = 0;
  reply_drawn_ = false;
}

// Works in two phases. First, each new picture is compared with the one from before; while at most
// kRedrawSamples samples changed beyond kRedrawTolerance, it is still the old screen. The first
// picture that differs more (or any picture, when there was none before) becomes settle_previous_.
// From then on each picture is compared with the one before it, and kSteadyPictures consecutive
// steady pictures mark the reply as drawn. kMaxSettlePictures ends the watch regardless.
void AgentScript::watch_reply_drawing() {
  if (!before_reply_ || reply_drawn_) return;
  const auto& pic = *video_.last_picture();
  // A screen that never holds still, or one that showed the line already
  // (the target may draw a line of ours before it acknowledges it), is taken
  // as it is after this many pictures.
  if (++settle_pictures_ >= kMaxSettlePictures) {
    reply_drawn_ = true;
    settle_previous_.reset();
    return;
  }
  if (!settle_previous_) {
    // Still the screen from before the line, give or take coding noise?
    if (*before_reply_ && changed_samples(**before_reply_, pic, kRedrawTolerance) <= kRedrawSamples) return;
  } else {
    // A change resets the count: changed, steady, steady, changed, steady gives 0, 1, 2, 0, 1.
    const bool steady = changed_samples(*settle_previous_, pic, kRedrawTolerance) <= kRedrawSamples;
    steady_pictures_ = steady ? steady_pictures_ + 1 : 0;
    if (steady_pictures_ >= kSteadyPictures) {
      reply_drawn_ = true;
      settle_previous_.reset();
      return;
    }
  }
  // Once the screen has left its old state, the latest picture is the base for the next
  // comparison.
  settle_previous_ = pic;
}

// False when no watch was ever started, so Finish waits only when --png is set and a chat event
// started one.
bool AgentScript::reply_drawing_pending() const { return before_reply_ && !reply_drawn_; }

void AgentScript::on_file(std::span<const uint8_t> payload) {
  auto m = proto::decode_file_message(payload);
  // Only the answer to our own request counts, only when a listing was asked for, and only the
  // first one. A reply that is neither a listing nor an error text leaves the step waiting.
  if (!m || m->request_id != kListRequestId || !opts_.list_dir || listing_answered_) return;
  if (auto* listing = std::get_if<proto::file::DirListing>(&m->body)) {
    listing_answered_ = true;
    say_(fmt::format("LIST {}", listing->entries.size()));
  } else if (auto* err = std::get_if<proto::file::ErrorText>(&m->body)) {
    listing_answered_ = true;
    say_("LIST-ERROR " + printable(err->text));
  }
}

void AgentScript::on_clip(std::span<const uint8_t> payload) {
  auto m = proto::decode_clip_message(payload);
  if (!m) return;
  if (auto* text = std::get_if<proto::clip::Text>(&*m)) {
    say_("CLIP-IN " + printable(text->text));
    // Unlike a chat line, clipboard text must equal the expected text exactly.
    if (opts_.expect_clip && text->text == *opts_.expect_clip) expected_clip_seen_ = true;
  }
}

// Sequence numbers must arrive as 0, 1, 2 and so on, none missing, doubled or unreadable. The
// counter advances regardless, so one deviation sets the flag for good, and the Expect step fails
// even if later messages are right.
void AgentScript::on_test(std::span<const uint8_t> message) {
  auto seq = numbered_seq(message);
  if (!seq || *seq != test_received_) test_out_of_order_ = true;
  ++test_received_;
  if (opts_.echo) send_(message);
}

// Runs steps until one has to wait (false) or all are done (true). A failure also returns true so
// the caller's pump stops, and the caller tells the two apart with failed(). Steps that need no
// wait fall through within the same call, and step_ keeps the position, so the next call resumes
// at the waiting step.
bool AgentScript::advance() {
  while (error_.empty()) {
    switch (step_) {
      case Step::Frames:
        if (int(video_.decoded()) < frames_wanted()) return false;
        if (frames_wanted() > 0) say_(fmt::format("VIDEO-DONE {}", video_.decoded()));
        step_ = Step::Move;
        break;
      case Step::Move:
        if (opts_.move) {
          const auto msg = protocol::encode_mouse_move(opts_.move->first, opts_.move->second);
          // The comma operator records the error and still returns true.
          if (!send_on(channel_byte(ChannelId::Input), proto::as_bytes(msg))) return fail("send failed"), true;
          say_("MOVED");
        }
        step_ = Step::Chat;
        break;
      case Step::Chat:
        if (chat_sequence_ < opts_.chats.size() && (chat_sequence_ == 0 || chat_acked_)) {
          const std::string& text = opts_.chats[chat_sequence_];
          ++chat_sequence_;
          chat_acked_ = false;
          const auto msg = proto::encode_chat_message(proto::ChatLine{chat_sequence_, text});
          if (!send_on(channel_byte(ChannelId::Chat), msg)) return fail("send failed"), true;
        }
        if (chat_sequence_ != 0 && !chat_acked_) return false;
        step_ = Step::ListDir;
        break;
      case Step::ListDir:
        if (!opts_.list_dir) {
          step_ = Step::ClipSend;
          break;
        }
        if (!listing_answered_) {
          static_assert(kListRequestId != 0);
          // The request goes out once; later calls only wait for on_file to record the answer.
          if (!sent_listing_) {
            sent_listing_ = true;
            const auto msg = proto::encode_file_message({kListRequestId, proto::file::ListDir{*opts_.list_dir}});
            if (!send_on(proto::kFileChannel, msg)) return fail("send failed"), true;
          }
          return false;
        }
        step_ = Step::ClipSend;
        break;
      case Step::ClipSend:
        // The clipboard text is sent without waiting for any reply.
        if (opts_.clip_send) {
          const auto msg = proto::encode_clip_message(proto::clip::Text{*opts_.clip_send});
          if (!send_on(proto::kClipChannel, msg)) return fail("send failed"), true;
          say_("CLIP-SENT");
        }
        step_ = Step::Expect;
        break;
      case Step::Expect:
        // Checked before the waits, so a damaged sequence fails at once instead of running into
        // the timeout.
        if (test_out_of_order_) return fail("test messages out of order or damaged"), true;
        if (test_received_ < opts_.expect_count) return false;
        if (opts_.expect_chat && !expected_chat_seen_) return false;
        if (opts_.expect_clip && !expected_clip_seen_) return false;
        if (opts_.expect_count > 0) say_(fmt::format("RECEIVED {}", test_received_));
        step_ = Step::Finish;
        break;
      case Step::Finish:
        // Waits for the reply watch, so the PNG shows the screen after the chat line was drawn.
        if (reply_drawing_pending()) return false;
        if (!opts_.png_path.empty()) {
          const auto& pic = video_.last_picture();
          // No decoded picture at this point is a failure, not a reason to wait.
          if (!pic) return fail("no picture for the PNG"), true;
          if (auto r = write_png_rgb(opts_.png_path, pic->width, pic->height, pic->to_rgb()); !r)
            return fail("PNG: " + r.error()), true;
          say_("PNG " + opts_.png_path);
        }
        say_("DONE");
        step_ = Step::End;
        break;
      case Step::End:
        if (opts_.end) {
          const auto msg = proto::encode_control_message(proto::SessionEnd{});
          if (!send_on(channel_byte(ChannelId::Control), msg)) return fail("send failed"), true;
          say_("END-SENT");
        }
        step_ = Step::Done;
        break;
      case Step::Done:
        return true;
    }
  }
  return true;
}

// Text for the timeout report: what the current step still waits for. For Expect it lists every
// missing item, joined with commas.
std::string AgentScript::waiting_for() const {
  switch (step_) {
    case Step::Frames:
      return fmt::format("video: {} of {} pictures decoded ({} skipped, {} decode errors)", video_.decoded(),
                         frames_wanted(), video_.skipped(), video_.decode_errors());
    case Step::Move:
      return "the mouse move";
    case Step::Chat:
      return fmt::format("the acknowledgement of chat line {}", chat_sequence_);
    case Step::ListDir:
      return "the folder listing";
    case Step::ClipSend:
      return "the clipboard text";
    case Step::Expect: {
      std::vector<std::string> what;
      if (test_received_ < opts_.expect_count)
        what.push_back(fmt::format("test messages ({} of {})", test_received_, opts_.expect_count));
      if (opts_.expect_chat && !expected_chat_seen_) what.push_back("a chat line containing " + *opts_.expect_chat);
      if (opts_.expect_clip && !expected_clip_seen_) what.push_back("clipboard text " + *opts_.expect_clip);
      return fmt::format("{}", fmt::join(what, ", "));
    }
    case Step::Finish:
      return reply_drawing_pending() ? "a picture drawn after the expected chat line" : "the PNG";
    case Step::End:
      return "SessionEnd";
    case Step::Done:
      return "nothing";
  }
  return {};
}

}  // namespace drovane::testagent
