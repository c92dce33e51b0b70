// The browser road's sinks, their queues and the packets the write tasks
// build, without a peer connection: the queues are read on an I/O context of
// the test's own, the RTP states are the wrapper's types with a known start.
#include <atomic>
#include <thread>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "drovane/protocol/file_msg.h"
#include "webrtc/webrtc_sinks.h"

using namespace drovane;
using namespace drovane::target;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

namespace {

struct Queues {
  asio::io_context io;
  std::shared_ptr<DataQueue> data = DataQueue::create(asio::make_strand(io.get_executor()), SIZE_MAX, kDataQueueBytes);
  std::shared_ptr<AudioQueue> audio =
      AudioQueue::create(asio::make_strand(io.get_executor()), SIZE_MAX, kAudioQueueBytes);
  std::shared_ptr<VideoQueue> video =
      VideoQueue::create(asio::make_strand(io.get_executor()), kVideoQueueItems, SIZE_MAX);

  // Everything the queue holds now, taken the way its task takes it.
  template <class Q>
  auto drain(const std::shared_ptr<Q>& q) {
    using T = typename decltype(std::declval<Q&>().pop())::value_type::value_type;
    std::vector<T> out;
    auto fut = asio::co_spawn(
        q->strand(),
        [q, &out]() -> asio::awaitable<void> {
          const std::size_t n = q->size();
          for (std::size_t i = 0; i < n; ++i)
            if (auto v = co_await q->pop()) out.push_back(std::move(*v));
        },
        asio::use_future);
    io.restart();
    io.run();
    fut.get();
    return out;
  }
};

// An access unit of one NAL unit of `size` bytes after the start code.
Bytes access_unit(std::size_t size, uint8_t nal_header = 0x41) {
  Bytes au = {0, 0, 0, 1, nal_header};
  for (std::size_t i = 1; i < size; ++i) au.push_back(static_cast<uint8_t>(i * 7));
  return au;
}

uint16_t rtp_sequence(const Bytes& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
uint32_t rtp_timestamp(const Bytes& p) {
  return static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 | static_cast<uint32_t>(p[6]) << 8 |
         p[7];
}
bool rtp_marker(const Bytes& p) { return (p[1] & 0x80) != 0; }

}  // namespace

TEST(WebRtcDataSink, AudioDropsItsPrefixAndEveryOtherChannelIsQueuedAsItIs) {
  struct Case {
    uint8_t channel;
    Bytes message;
    std::vector<Bytes> audio;    // payloads queued
    std::vector<DataItem> data;  // messages queued
  } cases[] = {
      {7, Bytes(8, 1), {}, {}},
      {7, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, {Bytes{9}}, {}},
      {7, {}, {}, {}},
      {4, Bytes{0x68, 0x69, 0xFF}, {}, {DataItem{4, Bytes{0x68, 0x69, 0xFF}}}},
      {3, Bytes{17, 3}, {}, {DataItem{3, Bytes{17, 3}}}},
      {5, {}, {}, {DataItem{5, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "channel " << int(c.channel) << " with " << c.message.size() << " bytes");
    Queues q;
    {
      WebRtcDataSink sink(q.data, q.audio);
      sink.send(static_cast<protocol::ChannelId>(c.channel), c.message);
    }
    EXPECT_EQ(q.drain(q.audio), c.audio);
    const auto data = q.drain(q.data);
    ASSERT_EQ(data.size(), c.data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(data[i].channel, c.data[i].channel);
      EXPECT_EQ(data[i].message, c.data[i].message);
    }
  }
}

TEST(WebRtcDataSink, ClosedOrFullQueuesDropWithoutComplaint) {
  Queues q;
  auto sink = std::make_unique<WebRtcDataSink>(q.data, q.audio);
  // Far more than the bound in one go, then a small message that still fits.
  sink->send(protocol::ChannelId::File, Bytes(kDataQueueBytes + 1, 0xAB));
  sink->send(protocol::ChannelId::Control, Bytes{1});
  // Dropping the sink closes both queues: later sends through another
  // holder of the queues are refused, and the tasks see the end.
  sink.reset();
  EXPECT_EQ(q.data->push(DataItem{3, {}}, 1), base::SendStatus::Closed);
  const auto data = q.drain(q.data);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].message, Bytes{1});
}

TEST(WebRtcDataSink, ChatGoesOutAsTextWithInvalidBytesReplacedOthersAsBinaryByLabel) {
  struct Case {
    uint8_t channel;
    Bytes message;
    std::string label;
    bool text;
    Bytes bytes;
  } cases[] = {
      {4, Bytes{0x68, 0x69, 0xFF}, "chat", true, Bytes{'h', 'i', 0xEF, 0xBF, 0xBD}},
      {4, Bytes{0xEC, 0x95, 0x88}, "chat", true, Bytes{0xEC, 0x95, 0x88}},
      {3, Bytes{0xFF, 0x00}, "control", false, Bytes{0xFF, 0x00}},
      {5, Bytes{1}, "file", false, Bytes{1}},
      {6, Bytes{2}, "clip", false, Bytes{2}},
      {1, Bytes{3}, "input", false, Bytes{3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const OutgoingDataMessage out = prepare_data_message(DataItem{c.channel, c.message});
    EXPECT_EQ(out.label, c.label);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.bytes, c.bytes);
  }
}

// A file answer the browser cannot take in one message gives way to the file
// service's error answer for the same request; other channels' messages, and
// a limit that not even that answer fits, leave the message as it was.
TEST(WebRtcDataSink, FileAnswerOverTheLimitGivesWayToAnErrorAnswerForItsRequest) {
  protocol::file::DirListing listing;
  for (int i = 0; i < 100; ++i) listing.entries.push_back({std::string(40, 'a') + std::to_string(i), false, 1, 2});
  const Bytes big = protocol::encode_file_message({0x01020304, listing});
  ASSERT_GT(big.size(), 1000u);
  struct Case {
    const char* name;
    std::string label;
    Bytes bytes;
    std::uint64_t limit;
    bool replaced;
  } cases[] = {
      {"folder listing", "file", big, 1000, true},
      {"not a file answer", "control", big, 1000, false},
      {"not even the error answer fits", "file", big, 40, false},
      {"no request id", "file", Bytes{1, 0, 0}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutgoingDataMessage out{c.label, false, c.bytes};
    EXPECT_EQ(answer_too_large_instead(out, c.limit), c.replaced);
    if (!c.replaced) {
      EXPECT_EQ(out.bytes, c.bytes);
      continue;
    }
    EXPECT_LE(out.bytes.size(), c.limit);
    const auto answer = protocol::decode_file_message(out.bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id, 0x01020304u);
    const auto* error = std::get_if<protocol::file::ErrorText>(&answer->body);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "io error: 응답이 너무 커서 보낼 수 없습니다 (" + std::to_string(big.size()) +
                               "바이트, 한 메시지 한도 1000바이트)");
  }
}

TEST(WebRtcVideoSink, ThirdPictureWhileTheTaskStallsIsDroppedAndAsksForAKeyPicture) {
  for (const bool third_is_key : {false, true}) {
    SCOPED_TRACE(third_is_key ? "key" : "delta");
    Queues q;
    WebRtcVideoSink sink(q.video);
    EXPECT_EQ(sink.queued_bytes(), 0u);
    EXPECT_EQ(sink.sink_kind(), 1);
    sink.send_frame(1, access_unit(100, 0x65), true, 0);
    sink.send_frame(2, access_unit(50), false, 33);
    EXPECT_FALSE(sink.take_keyframe_request());
    // A lost delta picture and a lost key picture alike leave the agent
    // without a picture to build on: either asks for a key picture.
    sink.send_frame(3, access_unit(60, third_is_key ? 0x65 : 0x41), third_is_key, 66);
    EXPECT_EQ(sink.queued_bytes(), 0u);
    EXPECT_EQ(sink.sink_kind(), 1);
    EXPECT_TRUE(sink.take_keyframe_request());
    EXPECT_FALSE(sink.take_keyframe_request());
    const auto queued = q.drain(q.video);
    ASSERT_EQ(queued.size(), 2u);
    // A key access unit without an SPS passes the VUI rewrite unchanged.
    EXPECT_EQ(queued[0].bytes, access_unit(100, 0x65));
    EXPECT_EQ(queued[1].bytes, access_unit(50));
    EXPECT_EQ(queued[0].number, 1u);
    EXPECT_EQ(queued[1].number, 2u);
    // Room again once the task took them.
    sink.send_frame(4, access_unit(10), false, 99);
    EXPECT_FALSE(sink.take_keyframe_request());
    sink.send_parameter_sets(Bytes{0, 0, 0, 1, 0x67});
    EXPECT_EQ(q.drain(q.video).size(), 1u);
  }
}

TEST(VideoPackets, LargeNalUnitBecomesFragmentsWithOneTimestampConsecutiveNumbersAndTheMarkerLast) {
  webrtc::VideoRtpState st;
  st.start = std::chrono::steady_clock::now();
  st.base_timestamp = 0xFFFFFF00u;  // wraps within the test
  st.next_sequence = 65534;         // so do the sequence numbers
  const auto packets = build_video_packets(st, access_unit(3000), st.start + 1500ms);
  ASSERT_TRUE(packets);
  ASSERT_GE(packets->size(), 3u);
  const uint32_t expected_ts = 0xFFFFFF00u + 135000u;  // 1.5 s at 90 kHz
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const Bytes& p = (*packets)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p[0], 0x80);      // version 2, nothing else
    EXPECT_EQ(p[1] & 0x7F, 0);  // payload type 0 (the track puts in its own)
    EXPECT_LE(p.size(), webrtc::kRtpHeaderSize + webrtc::kH264MaxPayload);
    EXPECT_EQ(rtp_sequence(p), static_cast<uint16_t>(65534 + i));
    EXPECT_EQ(rtp_timestamp(p), expected_ts);
    EXPECT_EQ(rtp_marker(p), i + 1 == packets->size());
    EXPECT_EQ(p[webrtc::kRtpHeaderSize] & 0x1F, 28);  // FU-A
  }
  EXPECT_EQ(st.next_sequence, static_cast<uint16_t>(65534 + packets->size()));

  // A small unit goes alone; the timestamp follows the clock.
  const auto single = build_video_packets(st, access_unit(200), st.start + 2000ms);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_TRUE(rtp_marker((*single)[0]));
  EXPECT_EQ(rtp_timestamp((*single)[0]), 0xFFFFFF00u + 180000u);

  // Bytes without a NAL unit are refused and change nothing.
  const uint16_t before = st.next_sequence;
  EXPECT_FALSE(build_video_packets(st, Bytes{1, 2, 3}, st.start + 2100ms));
  EXPECT_EQ(st.next_sequence, before);
}

TEST(AudioPackets, PayloadsContinueTheirTimelineUntilAGapOfAHundredMilliseconds) {
  webrtc::AudioRtpState st;
  st.start = std::chrono::steady_clock::now();
  st.base_timestamp = 1000;
  st.next_sequence = 7;
  const Bytes opus{0xF8, 1, 2};
  struct Step {
    std::chrono::milliseconds at;
    uint32_t timestamp;
    bool marker;
  } steps[] = {
      {0ms, 1000, true},    // no continuation yet: the wall clock, marked
      {20ms, 1960, false},  // 20 ms later: 960 further
      {40ms, 2920, false},
      {60ms + 99ms, 2920 + 960, false},  // 99 ms ahead of the continuation: still continues
      {400ms, 1000 + 19200, true},       // far ahead: the wall clock again, marked
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Bytes p = build_audio_packet(st, opus, st.start + steps[i].at);
    EXPECT_EQ(rtp_sequence(p), 7 + i);
    EXPECT_EQ(rtp_timestamp(p), steps[i].timestamp);
    EXPECT_EQ(rtp_marker(p), steps[i].marker);
    EXPECT_EQ(Bytes(p.begin() + webrtc::kRtpHeaderSize, p.end()), opus);
  }
}

TEST(TaskQueue, ManySendersOneTaskKeepsEachSendersOrderAndEndsOnClose) {
  // The worker's kind of runtime: several threads, the task on its strand.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });

  auto q = TaskQueue<std::pair<int, int>>::create(asio::make_strand(io.get_executor()), SIZE_MAX, SIZE_MAX);
  std::vector<std::pair<int, int>> got;
  auto done = asio::co_spawn(
      q->strand(),
      [q, &got]() -> asio::awaitable<void> {
        while (auto v = co_await q->pop()) got.push_back(*v);
      },
      asio::use_future);
  constexpr int kSenders = 4, kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(q->push({s, i}, 1), base::SendStatus::Sent);
    });
  for (auto& t : senders) t.join();
  q->close();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
  guard.reset();
  for (auto& t : runners) t.join();

  ASSERT_EQ(got.size(), std::size_t{kSenders * kEach});
  std::vector<int> next(kSenders, 0);
  for (const auto& [s, i] : got) {
    ASSERT_EQ(i, next[s]) << "sender " << s;
    ++next[s];
  }
}

TEST(TaskQueue, ItemAndByteBoundsRefuseWhatDoesNotFit) {
  asio::io_context io;
  auto by_items = TaskQueue<int>::create(asio::make_strand(io.get_executor()), 2, SIZE_MAX);
  EXPECT_EQ(by_items->push(1, 0), base::SendStatus::Sent);
  EXPECT_EQ(by_items->push(2, 0), base::SendStatus::Sent);
  EXPECT_EQ(by_items->push(3, 0), base::SendStatus::Full);
  auto by_bytes = TaskQueue<int>::create(asio::make_strand(io.get_executor()), SIZE_MAX, 100);
  EXPECT_EQ(by_bytes->push(1, 60), base::SendStatus::Sent);
  EXPECT_EQ(by_bytes->push(2, 41), base::SendStatus::Full);
  EXPECT_EQ(by_bytes->push(3, SIZE_MAX), base::SendStatus::Full);
  EXPECT_EQ(by_bytes->push(4, 40), base::SendStatus::Sent);
  by_bytes->close();
  EXPECT_EQ(by_bytes->push(5, 0), base::SendStatus::Closed);
}
