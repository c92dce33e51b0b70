// The secure stream as its users see it: two streams on loopback sockets
// exchange sealed messages both ways, count what waits to go, measure the
// peer's silence, drop what does not open, and stop on close.
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/base/socket.h"
#include "drovane/testing/bytes.h"
#include "drovane/testing/noise_pair.h"
#include "drovane/testing/wait.h"
#include "drovane/transport/secure_stream.h"
#include "drovane/transport/udp_util.h"

using drovane::testing::pattern;
using namespace drovane::transport;
using drovane::testing::make_noise_pair;
using drovane::testing::wait_until;
using udp = boost::asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

UdpSocket loopback_socket() {
  auto s = UdpSocket::bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

// The agent's and the target's stream on two loopback sockets.
struct Pair {
  drovane::testing::NoisePair noise = make_noise_pair();
  UdpSocket agent_sock = loopback_socket(), target_sock = loopback_socket();
  std::shared_ptr<SecureStream> agent, target;

  explicit Pair(SecureStreamOptions target_options = {}) {
    auto a = SecureStream::start(agent_sock.fd(), *target_sock.local_endpoint(), noise.agent);
    auto t =
        SecureStream::start(target_sock.fd(), *agent_sock.local_endpoint(), noise.target, std::move(target_options));
    if (!a || !t) throw std::runtime_error("stream start failed");
    agent = std::move(*a);
    target = std::move(*t);
  }
};

}  // namespace

TEST(SecureStream, MessagesCrossBothWaysInOrder) {
  Pair p;
  const std::vector<size_t> sizes = {1, 100, 60000, 60001, 300000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(p.agent->send(pattern(sizes[i], uint32_t(i))));
    ASSERT_TRUE(p.target->send(uint8_t(i), pattern(sizes[i], uint32_t(100 + i))));
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> got;
    ASSERT_EQ(p.target->receive(Clock::now() + 30s, got), ReceiveStatus::Message) << i;
    EXPECT_EQ(got, pattern(sizes[i], uint32_t(i))) << i;
    // The channel byte leads the message it was sent with.
    ASSERT_EQ(p.agent->receive(Clock::now() + 30s, got), ReceiveStatus::Message) << i;
    std::vector<uint8_t> want{uint8_t(i)};
    const auto body = pattern(sizes[i], uint32_t(100 + i));
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(got, want) << i;
  }
  // Everything queued was taken by the drivers.
  EXPECT_TRUE(wait_until([&] { return p.agent->queued_bytes() == 0 && p.target->queued_bytes() == 0; }, 30s));
}

TEST(SecureStream, NothingArrivesByTheDeadlineIsATimeout) {
  Pair p;
  std::vector<uint8_t> got;
  const auto t0 = Clock::now();
  EXPECT_EQ(p.target->receive(t0 + 200ms, got), ReceiveStatus::Timeout);
  EXPECT_GE(Clock::now() - t0, 190ms);
}

TEST(SecureStream, SilenceCountsFromTheLastDatagramOfThePeer) {
  SecureStreamOptions options;
  options.last_receive = Clock::now() - 1h;
  Pair p(std::move(options));
  EXPECT_GE(p.target->silence(), 59min);
  ASSERT_TRUE(p.agent->send(pattern(10, 1)));
  std::vector<uint8_t> got;
  ASSERT_EQ(p.target->receive(Clock::now() + 30s, got), ReceiveStatus::Message);
  EXPECT_LT(p.target->silence(), 30s);
  const auto at = p.target->last_receive();
  EXPECT_EQ(p.target->silence(at + 20s), 20s);
}

TEST(SecureStream, QueuedBytesCountSealedPacketsUntilTheDriverTakesThem) {
  auto noise = make_noise_pair();
  SecureStream stream(noise.target);  // no driver: nothing is taken
  ASSERT_TRUE(stream.send(3, std::vector<uint8_t>{0xA, 0xB, 0xC}));
  EXPECT_EQ(stream.queued_bytes(), sealed_size(4));
  ASSERT_TRUE(stream.send(std::vector<uint8_t>(60001, 1)));
  EXPECT_EQ(stream.queued_bytes(), sealed_size(4) + sealed_size(60001));
  // What cannot be framed is refused and not counted (over 2 MiB sealed).
  EXPECT_FALSE(stream.send(std::vector<uint8_t>(kMaxFrameLen, 0)));
  EXPECT_EQ(stream.queued_bytes(), sealed_size(4) + sealed_size(60001));
}

TEST(SecureStream, ABacklogLimitedSendQueuesUpToTheLimitInclusive) {
  auto noise = make_noise_pair();
  SecureStream stream(noise.target);  // no driver: nothing is taken
  const uint64_t one = sealed_size(4);
  // Sent while no more than the limit waits, whatever the packet adds.
  EXPECT_EQ(stream.send(1, std::vector<uint8_t>{1, 2, 3}, 0), SendStatus::Queued);
  EXPECT_EQ(stream.send(1, std::vector<uint8_t>{1, 2, 3}, one), SendStatus::Queued);
  EXPECT_EQ(stream.queued_bytes(), 2 * one);
  // Above it: nothing sealed, nothing counted.
  EXPECT_EQ(stream.send(1, std::vector<uint8_t>{1, 2, 3}, 2 * one - 1), SendStatus::Backlogged);
  EXPECT_EQ(stream.queued_bytes(), 2 * one);
  // What cannot be framed is refused.
  EXPECT_EQ(stream.send(1, std::vector<uint8_t>(kMaxFrameLen, 0), 4 * one), SendStatus::Refused);
  EXPECT_EQ(stream.queued_bytes(), 2 * one);
  // The packets that went out open in order under the peer's keys.
  auto queue = stream.outgoing().queue;
  for (int i = 0; i < 2; ++i) {
    auto packet = queue->try_recv();
    ASSERT_TRUE(packet);
    EXPECT_EQ(open_sealed(*noise.agent, *packet), (std::vector<uint8_t>{1, 1, 2, 3}));
  }
  EXPECT_FALSE(queue->try_recv());
}

TEST(SecureStream, WhatDoesNotOpenIsDroppedAndReported) {
  auto noise = make_noise_pair();
  SecureStream stream(noise.target);
  auto own = seal_chunked(*noise.target, std::vector<uint8_t>{1, 2});  // the target's own send key
  auto good = seal_chunked(*noise.agent, std::vector<uint8_t>{3, 4});
  ASSERT_TRUE(own && good);
  stream.deliver(*own);
  stream.deliver({0});
  stream.deliver(*good);
  stream.deliver(*good);  // a replay
  std::vector<uint8_t> got;
  EXPECT_EQ(stream.receive(Clock::now() + 1s, got), ReceiveStatus::Unopened);
  EXPECT_EQ(stream.receive(Clock::now() + 1s, got), ReceiveStatus::Unopened);
  ASSERT_EQ(stream.receive(Clock::now() + 1s, got), ReceiveStatus::Message);
  EXPECT_EQ(got, (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(stream.receive(Clock::now() + 1s, got), ReceiveStatus::Unopened);
}

TEST(SecureStream, CloseStopsTheDriverAndEndsReceiving) {
  Pair p;
  ASSERT_TRUE(p.agent->send(pattern(10, 1)));
  std::vector<uint8_t> got;
  ASSERT_EQ(p.target->receive(Clock::now() + 30s, got), ReceiveStatus::Message);
  p.target->close();
  const auto t0 = Clock::now();
  EXPECT_EQ(p.target->receive(t0 + 10s, got), ReceiveStatus::Closed);
  EXPECT_LT(Clock::now() - t0, 5s);
  // A sender after the close loses its message silently.
  EXPECT_TRUE(p.target->send(pattern(10, 2)));
  EXPECT_EQ(p.agent->receive(Clock::now() + 300ms, got), ReceiveStatus::Timeout);
}

TEST(SecureStream, ABadSocketIsRefusedWithTheSystemsReason) {
  auto noise = make_noise_pair();
  auto s = SecureStream::start(-1, udp::endpoint(boost::asio::ip::address_v4::loopback(), 9), noise.target);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), std::error_code(EBADF, std::system_category()).message());
}
