// Where the agent's data-channel messages go on the browser road, and the
// wait for the "control" and "chat" channels, on a clock of the test's own.
#include <thread>

#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/protocol/clip_msg.h"
#include "drovane/protocol/control.h"
#include "drovane/protocol/file_msg.h"
#include "drovane/testing/recording_sink.h"
#include "files/file_service.h"
#include "webrtc/webrtc_route.h"

using namespace drovane;
using namespace drovane::target;
using namespace std::chrono_literals;
using drovane::testing::RecordingSink;
using Bytes = std::vector<uint8_t>;

namespace {

// Copies each forwarded input message into a shared list, so the test still sees them after the
// route takes ownership of the forwarder through replace.
struct RecordingForwarder final : InputForwarder {
  explicit RecordingForwarder(std::shared_ptr<std::vector<Bytes>> seen) : seen_(std::move(seen)) {}
  void forward(std::span<const uint8_t> msg) override { seen_->emplace_back(msg.begin(), msg.end()); }
  std::shared_ptr<std::vector<Bytes>> seen_;
};

// Starts with plain-text chat, an empty chat inbox and agent info. The reply, file, clip and input
// targets are left unset, so tests can show what is dropped before each one is set.
struct Route {
  Route() {
    targets.plain_text_chat = true;
    targets.chat_inbox = std::make_shared<ChatInbox>();
    targets.agent_info = std::make_shared<AgentInfo>();
  }
  // As route_data_channel_message hands it to a session's route.
  void deliver(const std::string& label, const Bytes& m) {
    // A label that maps to no channel yields nothing, and the message is never routed; the label
    // test relies on this.
    if (auto channel = channel_for_label(label)) route_session_message(targets, *channel, m);
  }
  SessionRoutes targets;
};

// Encoded request whose answer is a DisplayList built from control->capture_size, sent through the
// reply slot.
Bytes list_displays() { return protocol::encode_control_message(protocol::ListDisplays{}); }

}  // namespace

TEST(WebRtcRoute, ChatMustBeValidUtf8AndIsShownExactlyAsSent) {
  struct Case {
    Bytes message;
    std::vector<std::string> shown;
  } cases[] = {
      {Bytes{'h', 'i'}, {"hi"}},
      {Bytes{0xEC, 0x95, 0x88, 0xEB, 0x85, 0x95}, {"안녕"}},
      {Bytes{'h', 'i', 0xFF}, {}},
      {Bytes{0xED, 0xA0, 0x80}, {}},  // a lone surrogate
      {Bytes{}, {""}},
  };
  // Each case gets a fresh Route, so the inbox holds only that case's line. Invalid UTF-8, such as
  // a trailing 0xFF or an encoded surrogate, shows no line at all rather than a repaired one. An
  // empty message shows one empty line.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message.begin(), c.message.end()));
    Route r;
    r.deliver("chat", c.message);
    EXPECT_EQ(r.targets.chat_inbox->drain(), c.shown);
  }
}

TEST(WebRtcRoute, LabelsAreExactAndUnknownOnesAreIgnored) {
  Route r;
  auto seen = std::make_shared<std::vector<Bytes>>();
  r.targets.input_route->replace(std::make_unique<RecordingForwarder>(seen));
  auto sink = std::make_shared<RecordingSink>();
  r.targets.reply.set(ChatSink{sink, true});
  // Width sits in the high 16 bits and height in the low 16: 1280 << 16 | 800 reads back as
  // 1280×800 in the control test.
  r.targets.control->capture_size.store(1280u << 16 | 800u);
  // Differences of case, a trailing space or an extra letter all make a label unknown. "video" and
  // "audio" carry no data-channel route here either.
  for (const char* label : {"video", "audio", "Chat", "chat ", "INPUT", "", "controls"}) {
    SCOPED_TRACE(label);
    r.deliver(label, Bytes{'x'});
    r.deliver(label, list_displays());
  }
  EXPECT_TRUE(seen->empty());
  EXPECT_TRUE(sink->sent().empty());
  EXPECT_FALSE(r.targets.chat_inbox->has_lines());
}

TEST(WebRtcRoute, ControlRepliesWaitForTheReplySlot) {
  Route r;
  r.targets.control->capture_size.store(1280u << 16 | 800u);
  // Before the data sink exists the answer is lost.
  r.deliver("control", list_displays());
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(r.targets.reply.set(ChatSink{sink, true}));
  // The slot accepts only its first value; a later set returns false and leaves the first sink in
  // place.
  EXPECT_FALSE(r.targets.reply.set(ChatSink{nullptr, false}));  // set once only
  r.deliver("control", list_displays());
  const auto sent = sink->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, 3);
  auto reply = protocol::decode_control_message(sent[0].bytes);
  ASSERT_TRUE(reply);
  auto* list = std::get_if<protocol::DisplayList>(&*reply);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_EQ(list->entries[0].width, 1280);
  EXPECT_EQ(list->entries[0].height, 800);

  // A key-picture request and the bitrate come through the same handler.
  r.deliver("control", protocol::encode_control_message(protocol::SetBitrate{900'000}));
  // SetBitrate only records the request in the shared control state for the encoder side to pick
  // up.
  EXPECT_EQ(r.targets.control->bitrate_request.load(), 900'000u);
}

TEST(WebRtcRoute, InputFileAndClipAreDroppedUntilTheirTargetExists) {
  Route r;
  const Bytes input{0x01, 0x02, 0x03};
  r.deliver("input", input);  // no forwarder yet
  auto seen = std::make_shared<std::vector<Bytes>>();
  r.targets.input_route->replace(std::make_unique<RecordingForwarder>(seen));
  r.deliver("input", input);
  EXPECT_EQ(*seen, std::vector<Bytes>{input});

  // A file request before the service started is lost; after, it is queued.
  const Bytes list_dir = protocol::encode_file_message(protocol::FileMessage{7, protocol::file::ListDir{"/"}});
  // The queues come unattached. Requests reach q.requests only after q.handle is placed in
  // targets.files.
  auto q = make_file_service_queues();
  r.deliver("file", list_dir);
  EXPECT_EQ(q.requests->size(), 0u);
  r.targets.files.set(q.handle);
  r.deliver("file", list_dir);
  EXPECT_EQ(q.requests->size(), 1u);

  auto clip = std::make_shared<ClipQueue>();
  const Bytes clip_text = protocol::encode_clip_message(protocol::clip::Text{"hello"});
  r.deliver("clip", clip_text);
  r.targets.clip.set(ClipRoute{clip, nullptr});
  // Undecodable clip bytes are dropped without stopping the route. The text sent before the clip
  // route existed is lost too, so only the last message is queued.
  r.deliver("clip", Bytes{0xEE, 0xEE});  // undecodable
  r.deliver("clip", clip_text);
  EXPECT_EQ(clip->size(), 1u);
}

TEST(WebRtcRoute, MessagesOfAnySizeNeverStopTheRouteAndStayBounded) {
  Route r;
  auto clip = std::make_shared<ClipQueue>();
  auto q = make_file_service_queues();
  r.targets.files.set(q.handle);
  r.targets.clip.set(ClipRoute{clip, nullptr});
  auto sink = std::make_shared<RecordingSink>();
  r.targets.reply.set(ChatSink{sink, true});
  // Far larger than a browser's largest message, on every label.
  const Bytes big(4 << 20, 'a');
  for (int i = 0; i < 4; ++i)
    for (const char* label : {"input", "control", "chat", "file", "clip", "other"}) r.deliver(label, big);
  // The chat inbox holds at most its bound.
  std::size_t shown = 0;
  for (const auto& line : r.targets.chat_inbox->drain()) shown += line.size();
  EXPECT_LE(shown, kChatInboxBytes);
  EXPECT_TRUE(sink->sent().empty());
}

TEST(WebRtcChannels, WaitGivesUpAfterFourteenWholeSecondsAndReportsTheTime) {
  struct Case {
    int ready_after_polls;  // -1: never
    bool ready;
    std::chrono::milliseconds min_elapsed, max_elapsed;
    int sleeps;
  } cases[] = {
      {0, true, 0ms, 0ms, 0},
      {3, true, 150ms, 150ms, 3},
      {-1, false, 15000ms, 15050ms, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ready_after_polls);
    // The clock moves only inside the sleep callback, 50 ms per sleep. With ready after 3 polls,
    // the polls 0, 1 and 2 fail and each is followed by a sleep: 3 sleeps, 150 ms. Never ready
    // takes 300 sleeps, 15000 ms.
    std::chrono::steady_clock::time_point now{};
    int polls = 0, sleeps = 0;
    // When ready_after_polls is -1, the check short-circuits before polls++, so the predicate
    // stays false.
    const ChannelWait w = wait_for_channels([&] { return c.ready_after_polls >= 0 && polls++ >= c.ready_after_polls; },
                                            [&] { return now; },
                                            [&](std::chrono::milliseconds d) {
                                              EXPECT_EQ(d, 50ms);
                                              ++sleeps;
                                              now += d;
                                            });
    EXPECT_EQ(w.ready, c.ready);
    EXPECT_GE(w.elapsed, c.min_elapsed);
    EXPECT_LE(w.elapsed, c.max_elapsed);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

TEST(WebRtcChannels, AgentCountsAsGoneAfterThirtySecondsWithoutReportOrMessage) {
  struct Case {
    std::optional<uint64_t> rtcp_age_ms, message_age_ms;
    std::chrono::milliseconds watched;
    bool gone;
  } cases[] = {
      {std::nullopt, std::nullopt, 30000ms, false},  // nothing yet, but not for long
      {std::nullopt, std::nullopt, 30001ms, true},
      {1000, std::nullopt, 600000ms, false},  // reports keep it alive
      {30001, std::nullopt, 600000ms, true},
      {45000, 2000, 600000ms, false},  // so do messages
      {45000, 30001, 600000ms, true},
      {std::nullopt, 29000, 600000ms, false},
  };
  // The agent counts as gone when no present age is at most 30000 ms. With no ages at all, the
  // watched time decides instead: 30000 ms is still alive, 30001 ms is gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rtcp_age_ms.value_or(0) << "/" << c.message_age_ms.value_or(0) << "/"
                                      << c.watched.count());
    webrtc::StatsSnapshot s;
    // Any report of the browser counts; the reports about the video have
    // stopped long ago, or never came (a session without video).
    s.browser_rtcp_age_ms = c.rtcp_age_ms;
    // The video's report age is cleared, so only the browser's report age and the message age can
    // keep the agent alive.
    s.rtcp_age_ms = std::nullopt;
    s.agent_message_age_ms = c.message_age_ms;
    EXPECT_EQ(agent_gone_silent(s, c.watched), c.gone);
  }
}
