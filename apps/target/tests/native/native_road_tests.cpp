#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/protocol/chat.h"
#include "drovane/protocol/control.h"
#include "drovane/testing/noise_pair.h"
#include "lifecycle/exit_routines.h"
#include "native/native_data_sink.h"
#include "native/native_receive.h"
#include "native/native_session.h"
#include "session/session.h"
#include "session_test_util.h"

using namespace drovane;
using namespace drovane::target;
using namespace drovane::target::testing;
using drovane::testing::make_noise_pair;
using drovane::testing::NoisePair;
using namespace drovane::protocol;
using Clock = std::chrono::steady_clock;

namespace {

struct RecordingForwarder final : InputForwarder {
  explicit RecordingForwarder(std::vector<std::pair<char, Bytes>>& routed) : routed_(routed) {}
  void forward(std::span<const uint8_t> m) override { routed_.push_back({'i', Bytes(m.begin(), m.end())}); }
  std::vector<std::pair<char, Bytes>>& routed_;
};

// The road's receive side over the session's own route (native chat), with
// the file and clip workers replaced by a record of what reached them.
struct TargetSide {
  NoisePair noise = make_noise_pair();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  SessionRoutes routes;
  NativeReceiveInputs in;
  std::vector<std::pair<char, Bytes>> routed;  // 'i', 'f', 'c'

  TargetSide() {
    // A stream without a driver: the tests deliver what the driver would.
    in.stream = std::make_shared<transport::SecureStream>(noise.target);
    routes.agent_info = std::make_shared<AgentInfo>();
    routes.chat_inbox = std::make_shared<ChatInbox>();
    routes.reply.set(ChatSink{sink, false});
    routes.input_route->replace(std::make_unique<RecordingForwarder>(routed));
    in.route = [this](ChannelId channel, std::span<const uint8_t> m) {
      if (channel == ChannelId::File)
        routed.push_back({'f', Bytes(m.begin(), m.end())});
      else if (channel == ChannelId::Clip)
        routed.push_back({'c', Bytes(m.begin(), m.end())});
      else
        route_session_message(routes, channel, m);
    };
  }

  // What the agent would send: the plaintext sealed under the agent's key.
  Bytes from_agent(const Bytes& plaintext) {
    auto sealed = transport::seal_chunked(*noise.agent, plaintext);
    EXPECT_TRUE(sealed);
    return *sealed;
  }

  // One packet as the driver delivers it, taken by one round of the receive
  // loop (which opens it and hands it to the route, or drops it).
  void receive(const Bytes& sealed) {
    in.stream->deliver(sealed);
    EXPECT_FALSE(native_receive_round(in));
  }
};

}  // namespace

TEST(StartBitrate, RelayedPathStartsLower) {
  EXPECT_EQ(start_bitrate(false), 3'000'000u);
  EXPECT_EQ(start_bitrate(true), 1'800'000u);
}

TEST(NativeDataSink, SendSealsFramesAndCountsThePacket) {
  NoisePair noise = make_noise_pair();
  auto stream = std::make_shared<transport::SecureStream>(noise.target);
  const transport::CountedQueue q = stream->outgoing();
  NativeDataSink sink(stream);
  sink.send(ChannelId::Control, B({0xA, 0xB, 0xC}));
  EXPECT_EQ(q.pending_bytes->load(), 34u);  // 2 + 12 + 4 + 16
  auto packet = q.queue->try_recv();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->size(), 34u);
  auto plain = transport::open_sealed(*noise.agent, *packet);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, B({3, 0xA, 0xB, 0xC}));

  // The video sink's path: the same framing.
  ASSERT_TRUE(transport::seal_and_enqueue(*noise.target, q, 2, B({0, 0, 0, 1})));
  auto p2 = q.queue->try_recv();
  ASSERT_TRUE(p2);
  EXPECT_EQ(*transport::open_sealed(*noise.agent, *p2), B({2, 0, 0, 0, 1}));
  EXPECT_EQ(q.pending_bytes->load(), 34u + 35u);

  // A closed queue loses the message silently.
  q.queue->close();
  sink.send(ChannelId::Chat, B({1}));
  EXPECT_FALSE(q.queue->try_recv());
}

TEST(NativeDataSink, RepliesToAPeerThatDoesNotReadStayBounded) {
  // The agent asks (listings, chunks, acknowledgements) and stops reading: its
  // KCP window stays shut and nothing leaves the outgoing queue. Answers
  // beyond the bound are lost, as any undeliverable message is.
  NoisePair noise = make_noise_pair();
  auto stream = std::make_shared<transport::SecureStream>(noise.target);
  const transport::CountedQueue q = stream->outgoing();
  NativeDataSink sink(stream);
  const Bytes answer(65536, 0x33);
  for (int i = 0; i < 1000; ++i) sink.send(ChannelId::File, answer);  // 64 MiB of answers
  const uint64_t one = q.queue->try_recv()->size();
  EXPECT_LE(q.pending_bytes->load(), kDataSinkBacklogLimit + one);
  EXPECT_GT(q.pending_bytes->load() + 2 * one, kDataSinkBacklogLimit);  // taken up to the bound

  // Once the agent reads again (the driver takes from the queue), answers flow.
  while (auto p = q.queue->try_recv()) q.pending_bytes->fetch_sub(p->size());
  q.pending_bytes->fetch_sub(one);
  EXPECT_EQ(q.pending_bytes->load(), 0u);
  sink.send(ChannelId::Control, B({1, 2, 3}));
  EXPECT_EQ(q.queue->size(), 1u);
}

TEST(NativeDataSink, ConcurrentSendersNeverShareANonce) {
  NoisePair noise = make_noise_pair();
  auto stream = std::make_shared<transport::SecureStream>(noise.target);
  const transport::CountedQueue q = stream->outgoing();
  auto sink = std::make_shared<NativeDataSink>(stream);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) sink->send(ChannelId::Chat, B({t, i & 0xFF}));
    });
  for (auto& t : ts) t.join();
  size_t opened = 0;
  while (auto p = q.queue->try_recv()) {
    // The replay window refuses any nonce seen twice.
    ASSERT_TRUE(transport::open_sealed(*noise.agent, *p));
    ++opened;
  }
  EXPECT_EQ(opened, 800u);
}

TEST(NativeRouting, PacketsAreRoutedByChannelByte) {
  TargetSide s;
  s.receive(s.from_agent(B({1, 0x10, 0x11})));
  s.receive(s.from_agent(B({5, 0x50})));
  s.receive(s.from_agent(B({6, 0x60, 0x61})));
  Bytes bitrate = encode_control_message(SetBitrate{2500000});
  bitrate.insert(bitrate.begin(), 3);
  s.receive(s.from_agent(bitrate));
  Bytes chat = encode_chat_message(ChatLine{3, "안녕"});
  chat.insert(chat.begin(), 4);
  s.receive(s.from_agent(chat));

  EXPECT_EQ(s.routed,
            (std::vector<std::pair<char, Bytes>>{{'i', B({0x10, 0x11})}, {'f', B({0x50})}, {'c', B({0x60, 0x61})}}));
  EXPECT_EQ(s.routes.control->bitrate_request.load(), 2500000u);
  EXPECT_EQ(s.sink->sent(), (std::vector<SentMessage>{{4, B({1, 0, 0, 0, 3})}}));
  EXPECT_EQ(s.routes.chat_inbox->drain(), (std::vector<std::string>{"안녕"}));
}

TEST(NativeRouting, DroppedPackets) {
  TargetSide s;
  const Bytes plaintexts[] = {
      B({}), B({0}), B({2}), B({7}), B({8, 1}), B({0xFF, 1, 2}), B({0, 0, 0, 0, 1}), B({2, 0, 0, 0, 1, 0x67})};
  for (const auto& p : plaintexts) s.receive(s.from_agent(p));
  s.receive(B({}));
  s.receive(B({0}));
  s.receive(B({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  // Sealed under the target's own send key: does not open with the receive key.
  auto own = transport::seal_chunked(*s.noise.target, B({1, 1}));
  s.receive(*own);
  // A replayed packet is refused the second time.
  Bytes once = s.from_agent(B({1, 0x42}));
  s.receive(once);
  s.receive(once);
  EXPECT_EQ(s.routed, (std::vector<std::pair<char, Bytes>>{{'i', B({0x42})}}));
  EXPECT_TRUE(s.sink->sent().empty());
  EXPECT_FALSE(s.routes.chat_inbox->has_lines());
}

TEST(NativeRouting, InputWithoutAForwarderIsDropped) {
  TargetSide s;
  s.routes.input_route->clear();
  s.receive(s.from_agent(B({1, 0x10})));
  EXPECT_TRUE(s.routed.empty());
}

TEST(NativeSilence, EndsAfterMoreThan19WholeSecondsOnly) {
  DebugLogDir logdir;
  TargetSide s;
  const auto t0 = Clock::now();
  s.in.stream->mark_received(t0);
  Clock::time_point fake_now = t0;
  s.in.now = [&] { return fake_now; };

  // A packet arriving resets nothing here (the driver does that) and makes no check.
  fake_now = t0 + std::chrono::seconds(25);
  s.in.stream->deliver(s.from_agent(B({1, 1})));
  EXPECT_FALSE(native_receive_round(s.in));

  struct Case {
    std::chrono::milliseconds since;
    bool ends;
  } cases[] = {{std::chrono::milliseconds(0), false},     {std::chrono::milliseconds(19000), false},
               {std::chrono::milliseconds(19900), false}, {std::chrono::milliseconds(19999), false},
               {std::chrono::milliseconds(20000), true},  {std::chrono::milliseconds(20500), true}};
  for (auto k : cases) {
    fake_now = t0 + k.since;
    auto w0 = Clock::now();
    EXPECT_EQ(native_receive_round(s.in), k.ends) << k.since.count();
    // The check comes only after a 500 ms wait without a packet.
    EXPECT_GE(Clock::now() - w0, std::chrono::milliseconds(490));
  }
  EXPECT_NE(logdir.log().find("[main] (session_unix)상담원 UDP 무수신 → 종료\n"), std::string::npos);
}

TEST(NativeSilence, ClosedQueuePollsEvery100ms) {
  TargetSide s;
  const auto t0 = Clock::now();
  s.in.stream->mark_received(t0);
  Clock::time_point fake_now = t0 + std::chrono::seconds(5);
  s.in.now = [&] { return fake_now; };
  s.in.stream->close();
  auto w0 = Clock::now();
  EXPECT_FALSE(native_receive_round(s.in));
  auto took = Clock::now() - w0;
  EXPECT_GE(took, std::chrono::milliseconds(95));
  EXPECT_LT(took, std::chrono::milliseconds(450));
  fake_now = t0 + std::chrono::seconds(20);
  EXPECT_TRUE(native_receive_round(s.in));
}

// The real loop on the real clock, in a child process: silence ends it with
// exit code 0 after 20 s and before 21 s.
TEST(NativeSilence, RealLoopExitsWithCode0Between20And21Seconds) {
  DebugLogDir logdir;
  const auto start = Clock::now();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TargetSide s;
    s.in.stream->mark_received(start);
    s.in.on_silence = [] { end_session_and_exit(); };
    native_receive_loop(s.in);
    std::_Exit(9);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(took, std::chrono::seconds(20));
  EXPECT_LT(took, std::chrono::seconds(21));
  std::string log = logdir.log();
  EXPECT_NE(log.find("(session_unix)상담원 UDP 무수신 → 종료"), std::string::npos);
  EXPECT_NE(log.find("세션 종료 → cleanup_service+exit"), std::string::npos);
}
