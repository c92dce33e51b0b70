// The agent's session steps, with the test playing the target: what the agent
// sends at each step, what it waits for, and what it reports.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "agent_script.h"
#include "drovane/protocol/chat.h"
#include "drovane/protocol/clip_msg.h"
#include "drovane/protocol/control.h"
#include "drovane/protocol/file_msg.h"
#include "drovane/protocol/input.h"
#include "drovane/testing/test_channel.h"
#include "video_rig.h"

namespace drovane::testagent {
namespace {

using namespace testing;
namespace proto = drovane::protocol;
namespace fs = std::filesystem;

struct ScriptRig {
  std::vector<std::vector<uint8_t>> sent;  // channel byte first
  std::vector<std::string> said;
  std::unique_ptr<AgentScript> script;
  TargetVideoRig video;

  explicit ScriptRig(AgentOptions o) {
    script = std::make_unique<AgentScript>(
        std::move(o),
        [this](std::span<const uint8_t> m) {
          sent.emplace_back(m.begin(), m.end());
          return true;
        },
        [this](const std::string& l) { said.push_back(l); });
    auto s = script->start();
    if (!s) throw std::runtime_error(s.error());
  }

  void from_target(uint8_t channel, const std::vector<uint8_t>& payload) {
    script->on_message(proto::frame_tagged_payload(channel, payload));
  }
  void frame(const Quads& q) {
    video.encode(quad_frame(q));
    for (auto& m : video.drain()) script->on_message(m);
  }
  // Messages sent on one channel since the last call, channel byte removed.
  std::vector<std::vector<uint8_t>> take_sent(uint8_t channel) {
    std::vector<std::vector<uint8_t>> out, rest;
    for (auto& m : sent) {
      if (m[0] == channel)
        out.emplace_back(m.begin() + 1, m.end());
      else
        rest.push_back(m);
    }
    sent = std::move(rest);
    return out;
  }
  bool said_line(const std::string& l) const { return std::ranges::find(said, l) != said.end(); }
  size_t index_of(const std::string& prefix) const {
    for (size_t i = 0; i < said.size(); ++i)
      if (said[i].starts_with(prefix)) return i;
    return said.size();
  }
};

AgentOptions base_options() {
  AgentOptions o;
  o.gate = "127.0.0.1:9443";
  o.key = "123456";
  return o;
}

const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

TEST(AgentScript, WholeSessionInStepOrder) {
  fs::path png = fs::temp_directory_path() / fmt::format("drovane-agent-{}.png", ::getpid());
  AgentOptions o = base_options();
  o.frames = 2;
  o.move = {{0.25f, 0.5f}};
  o.chats = {"상담원입니다", "둘째 줄"};
  o.list_dir = "/tmp";
  o.clip_send = "agent text";
  o.expect_chat = "고객";
  o.expect_clip = "target text";
  o.png_path = png.string();
  o.end = true;
  ScriptRig rig(o);

  // Nothing is sent before the pictures arrive.
  EXPECT_FALSE(rig.script->advance());
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_NE(rig.script->waiting_for().find("0 of 2 pictures"), std::string::npos) << rig.script->waiting_for();
  rig.frame({kRed, kGreen, kBlue, kWhite});
  EXPECT_FALSE(rig.script->advance());
  EXPECT_TRUE(rig.sent.empty());
  rig.frame({kWhite, kGreen, kBlue, kWhite});

  // Frames reached: the move goes out, then the chat line, and the agent waits
  // for its acknowledgement.
  EXPECT_FALSE(rig.script->advance());
  EXPECT_TRUE(rig.said_line("VIDEO-DONE 2"));
  auto input = rig.take_sent(1);
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(protocol::decode_input_event(input[0]), (protocol::InputEvent{protocol::MouseMove{0.25f, 0.5f}}));
  EXPECT_TRUE(rig.said_line("MOVED"));
  auto chat = rig.take_sent(4);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(proto::decode_chat_message(chat[0]), (proto::ChatMsg{proto::ChatLine{1, "상담원입니다"}}));
  EXPECT_TRUE(rig.take_sent(5).empty());

  // An acknowledgement of another number does not count.
  rig.from_target(4, proto::encode_chat_message(proto::ChatAck{7}));
  EXPECT_FALSE(rig.script->advance());
  EXPECT_FALSE(rig.said_line("CHAT-ACK 1"));
  EXPECT_TRUE(rig.take_sent(4).empty());
  // The first line's acknowledgement lets the second go, and only that.
  rig.from_target(4, proto::encode_chat_message(proto::ChatAck{1}));
  EXPECT_FALSE(rig.script->advance());
  EXPECT_TRUE(rig.said_line("CHAT-ACK 1"));
  chat = rig.take_sent(4);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(proto::decode_chat_message(chat[0]), (proto::ChatMsg{proto::ChatLine{2, "둘째 줄"}}));
  EXPECT_TRUE(rig.take_sent(5).empty());
  EXPECT_NE(rig.script->waiting_for().find("chat line 2"), std::string::npos) << rig.script->waiting_for();
  rig.from_target(4, proto::encode_chat_message(proto::ChatAck{2}));
  EXPECT_FALSE(rig.script->advance());
  EXPECT_TRUE(rig.said_line("CHAT-ACK 2"));

  // The listing request; an answer to another request id is not ours.
  auto file = rig.take_sent(5);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(proto::decode_file_message(file[0]),
            (proto::FileMessage{AgentScript::kListRequestId, proto::file::ListDir{"/tmp"}}));
  rig.from_target(5, proto::encode_file_message({9, proto::file::DirListing{{{"x", false, 1, 2}}}}));
  EXPECT_FALSE(rig.script->advance());
  EXPECT_EQ(rig.index_of("LIST"), rig.said.size());
  rig.from_target(5, proto::encode_file_message(
                         {AgentScript::kListRequestId,
                          proto::file::DirListing{{{"a", true, 0, 5}, {"b", false, 3, 6}, {"c", false, 4, 7}}}}));
  EXPECT_FALSE(rig.script->advance());
  EXPECT_TRUE(rig.said_line("LIST 3"));

  // Clipboard text goes out at once; then the expected items are awaited.
  auto clip = rig.take_sent(6);
  ASSERT_EQ(clip.size(), 1u);
  EXPECT_EQ(proto::decode_clip_message(clip[0]), (proto::ClipMsg{proto::clip::Text{"agent text"}}));
  EXPECT_TRUE(rig.said_line("CLIP-SENT"));
  EXPECT_NE(rig.script->waiting_for().find("고객"), std::string::npos);

  // An automatic notice is reported and acknowledged but is not the line awaited.
  rig.from_target(4, proto::encode_chat_message(proto::ChatLine{2147483648u, "[자동 안내] 알림\n둘째 줄"}));
  EXPECT_FALSE(rig.script->advance());
  EXPECT_TRUE(rig.said_line("CHAT-IN [자동 안내] 알림\\n둘째 줄"));
  auto acks = rig.take_sent(4);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(proto::decode_chat_message(acks[0]), (proto::ChatMsg{proto::ChatAck{2147483648u}}));
  rig.from_target(6, proto::encode_clip_message(proto::clip::Text{"other"}));
  rig.from_target(4, proto::encode_chat_message(proto::ChatLine{1, "고객입니다"}));
  EXPECT_FALSE(rig.script->advance());
  EXPECT_TRUE(rig.said_line("CLIP-IN other"));
  EXPECT_TRUE(rig.take_sent(3).empty());
  rig.from_target(6, proto::encode_clip_message(proto::clip::Text{"target text"}));

  // All there, but the picture waits for the screen the target drew after the
  // line: the old screen again is not it, a changed one that holds still is.
  EXPECT_FALSE(rig.script->advance());
  EXPECT_EQ(rig.script->waiting_for(), "a picture drawn after the expected chat line");
  rig.frame({kWhite, kGreen, kBlue, kWhite});
  EXPECT_FALSE(rig.script->advance());
  const Quads drawn{kWhite, kGreen, kRed, kWhite};
  rig.frame(drawn);
  for (int i = 1; i < 5; ++i) {
    rig.frame(drawn);
    EXPECT_FALSE(rig.script->advance()) << "steady picture " << i;
  }
  EXPECT_EQ(rig.index_of("PNG "), rig.said.size());

  // The fifth steady picture: PNG, DONE, then SessionEnd.
  rig.frame(drawn);
  EXPECT_TRUE(rig.script->advance());
  EXPECT_FALSE(rig.script->failed());
  auto control = rig.take_sent(3);
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(proto::decode_control_message(control[0]), (proto::ControlMsg{proto::SessionEnd{}}));
  EXPECT_LT(rig.index_of("PNG "), rig.index_of("DONE"));
  EXPECT_LT(rig.index_of("DONE"), rig.index_of("END-SENT"));
  EXPECT_EQ(rig.said.back(), "END-SENT");
  EXPECT_TRUE(rig.said_line("PNG " + png.string()));
  auto image = read_png(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, kW);
  EXPECT_TRUE(near(image->at(kW / 4, kH / 4), kWhite));
  EXPECT_TRUE(near(image->at(3 * kW / 4, kH / 4), kGreen));
  EXPECT_TRUE(near(image->at(kW / 4, 3 * kH / 4), kRed));
  fs::remove(png);

  // The order of the reports follows the steps.
  std::vector<size_t> order;
  for (auto p : {"VIDEO-DONE", "MOVED", "CHAT-ACK 1", "CHAT-ACK 2", "LIST 3", "CLIP-SENT", "CHAT-IN 고객", "PNG",
                 "DONE", "END-SENT"})
    order.push_back(rig.index_of(p));
  EXPECT_TRUE(std::ranges::is_sorted(order)) << fmt::format("{}", fmt::join(rig.said, " | "));
}

TEST(AgentScript, ReportsControlVideoAndErrorAnswers) {
  AgentOptions o = base_options();
  o.list_dir = "Users";
  ScriptRig rig(o);
  rig.from_target(3, proto::encode_control_message(proto::opening_control_message()));
  rig.from_target(3, proto::encode_control_message(proto::DisplayList{0, {{0, 1920, 1080, 1}}}));
  rig.from_target(3, {0xFF});
  EXPECT_TRUE(rig.said_line("CONTROL opcode=17 value=3"));
  EXPECT_TRUE(rig.said_line("CONTROL opcode=8 current=0 displays=1 [0:1920x1080 primary]"));
  EXPECT_TRUE(rig.said_line("CONTROL-MALFORMED 1 bytes"));

  EXPECT_FALSE(rig.script->advance());
  rig.from_target(5, proto::encode_file_message(
                         {AgentScript::kListRequestId, proto::file::ErrorText{"io error: 절대 경로가 아님: Users"}}));
  EXPECT_TRUE(rig.script->advance());
  EXPECT_TRUE(rig.said_line("LIST-ERROR io error: 절대 경로가 아님: Users"));

  // VIDEO lines: the first picture and every 30th.
  for (int i = 0; i < 61; ++i) rig.frame({Rgb{uint8_t(i * 4), 0, 0}, kGreen, kBlue, kWhite});
  std::vector<std::string> video;
  for (auto& l : rig.said)
    if (l.starts_with("VIDEO ")) video.push_back(l);
  EXPECT_EQ(video, (std::vector<std::string>{"VIDEO 1 320x240", "VIDEO 30 320x240", "VIDEO 60 320x240"}));
}

TEST(AgentScript, WatchedPixelReportsItsFirstColourAndEveryRealChange) {
  AgentOptions o = base_options();
  o.watch_pixel = {{kW / 4, kH / 4}};  // in the top-left quadrant
  ScriptRig rig(o);
  const Rgb dark{20, 20, 20}, light{200, 200, 200}, lighter{205, 203, 200};
  rig.frame({dark, kGreen, kBlue, kWhite});
  rig.frame({dark, kRed, kBlue, kWhite});     // another quadrant changes: nothing
  rig.frame({light, kRed, kBlue, kWhite});    // frame 3: the watched pixel changes
  rig.frame({lighter, kRed, kBlue, kWhite});  // within the tolerance: nothing
  std::vector<std::string> pixel;
  for (auto& l : rig.said)
    if (l.starts_with("PIXEL ")) pixel.push_back(l);
  ASSERT_EQ(pixel.size(), 2u) << fmt::format("{}", fmt::join(rig.said, " | "));
  struct Report {
    unsigned long long t = 0;
    unsigned r = 0, g = 0, b = 0, frame = 0;
  };
  auto parse_report = [](const std::string& l) {
    Report p;
    char tail = 0;
    const int n =
        std::sscanf(l.c_str(), "PIXEL t=%llu rgb=%2x%2x%2x frame=%u%c", &p.t, &p.r, &p.g, &p.b, &p.frame, &tail);
    EXPECT_EQ(n, 5) << l;
    return p;
  };
  const Report first = parse_report(pixel[0]), second = parse_report(pixel[1]);
  EXPECT_EQ(first.frame, 1u);
  EXPECT_TRUE(near(Rgb{uint8_t(first.r), uint8_t(first.g), uint8_t(first.b)}, dark)) << pixel[0];
  EXPECT_EQ(second.frame, 3u);
  EXPECT_TRUE(near(Rgb{uint8_t(second.r), uint8_t(second.g), uint8_t(second.b)}, light)) << pixel[1];
  EXPECT_GE(second.t, first.t);
  // The time is CLOCK_MONOTONIC, the clock other processes can stamp with.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  EXPECT_LE(second.t, uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec));
}

TEST(AgentScript, TestChannelAndTimeOutReport) {
  AgentOptions o = base_options();
  o.send_count = 3;
  o.expect_count = 2;
  o.echo = true;
  o.expect_clip = "x";
  ScriptRig rig(o);
  EXPECT_TRUE(rig.said_line("SENT 3"));
  EXPECT_EQ(rig.sent.size(), 3u);
  rig.sent.clear();
  rig.script->on_message(numbered_message(0));
  EXPECT_FALSE(rig.script->advance());
  EXPECT_EQ(rig.sent.size(), 1u);  // echoed
  EXPECT_EQ(rig.script->waiting_for(), "test messages (1 of 2), clipboard text x");
  rig.script->on_message(numbered_message(5));  // out of order
  EXPECT_TRUE(rig.script->advance());
  EXPECT_TRUE(rig.script->failed());
  EXPECT_EQ(rig.script->error(), "test messages out of order or damaged");
}

TEST(AgentScript, PngWithoutAPictureWaitsForOne) {
  AgentOptions o = base_options();
  o.png_path = (fs::temp_directory_path() / "drovane-agent-never.png").string();
  ScriptRig rig(o);
  EXPECT_FALSE(rig.script->advance());
  EXPECT_NE(rig.script->waiting_for().find("0 of 1 pictures"), std::string::npos);
}

// The expected line against the pictures around it: which picture the PNG
// holds, and after how many pictures since the line it is written.
TEST(AgentScript, PngAfterTheExpectedLineShowsTheScreenDrawnAfterIt) {
  const Quads before{kRed, kRed, kRed, kRed}, after{kRed, kBlue, kRed, kRed};
  struct Case {
    const char* name;
    bool picture_before_line;       // one picture arrives before the line
    std::vector<Quads> after_line;  // pictures that arrive after it
    size_t png_after;               // the PNG is written once this many of them came
    Rgb top_right;                  // what the PNG shows there
  };
  std::vector<Quads> flicker;  // a screen that never holds still
  for (int i = 0; i < 100; ++i) flicker.push_back(i % 2 ? after : Quads{kRed, kWhite, kRed, kRed});
  const Case cases[] = {
      // Coding noise of the old screen is not the drawing; the changed screen
      // and five unchanged pictures after it are.
      {"redrawn then steady", true, {before, before, after, after, after, after, after, after}, 8, kBlue},
      // No picture before the line: the first one is already drawn after it.
      {"no picture before the line", false, {after, after, after, after, after, after}, 6, kBlue},
      // Taken anyway 90 pictures after the line.
      {"never steady", true, flicker, 90, kBlue},
      {"no change comes", true, std::vector<Quads>(95, before), 90, kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path png = fs::temp_directory_path() / fmt::format("drovane-agent-drawn-{}.png", ::getpid());
    AgentOptions o = base_options();
    o.png_path = png.string();
    o.expect_chat = "고객";
    ScriptRig rig(o);
    if (c.picture_before_line) rig.frame(before);
    rig.from_target(4, proto::encode_chat_message(proto::ChatLine{1, "고객입니다"}));
    size_t written_after = 0;
    for (size_t i = 0; i < c.after_line.size() && !written_after; ++i) {
      rig.frame(c.after_line[i]);
      if (rig.script->advance()) written_after = i + 1;
    }
    EXPECT_EQ(written_after, c.png_after);
    EXPECT_TRUE(rig.said_line("PNG " + png.string()));
    auto image = read_png(png);
    ASSERT_TRUE(image);
    EXPECT_TRUE(near(image->at(3 * kW / 4, kH / 4), c.top_right)) << rgb_text(image->at(3 * kW / 4, kH / 4));
    fs::remove(png);
  }
}

TEST(Printable, EscapesControlCharacters) {
  EXPECT_EQ(printable("a\nb\r\tc\\d\x01\x7f 한글"), "a\\nb\\r\\tc\\\\d\\x01\\x7f 한글");
}

}  // namespace
}  // namespace drovane::testagent
