// Two "kcp-driver" threads on loopback UDP sockets, through the userland
// lossy proxy: sealed packets of every size both ways, the pending counter,
// the stop flag, foreign datagrams and a replay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/base/socket.h"
#include "drovane/testing/bytes.h"
#include "drovane/testing/noise_pair.h"
#include "drovane/testing/wait.h"
#include "drovane/testpeers/lossy_proxy.h"
#include "drovane/transport/kcp_session.h"
#include "drovane/transport/noise.h"

using drovane::testing::make_noise_pair;
using drovane::testing::pattern;
using drovane::testing::wait_until;
using namespace drovane::transport;
using drovane::testpeers::LossyProxyConfig;
using drovane::testpeers::LossyUdpProxy;
using Endpoint = boost::asio::ip::udp::endpoint;
using namespace std::chrono_literals;

namespace {

struct Sock {
  int fd = -1;
  Endpoint addr;
  explicit Sock(std::chrono::milliseconds timeout) {
    fd = drovane::base::open_datagram_socket(AF_INET);
    EXPECT_GE(fd, 0);
    int big = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = Endpoint(boost::asio::ip::address_v4::loopback(), ntohs(a.sin_port));
    EXPECT_FALSE(drovane::base::set_recv_timeout(fd, timeout));
  }
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

// One side of a session: socket, queues, shared values and the thread, put
// together by hand: these tests look inside what SecureStream owns.
struct Side {
  Sock sock;
  std::shared_ptr<PacketQueue> outgoing = std::make_shared<PacketQueue>();
  std::shared_ptr<PacketQueue> incoming = std::make_shared<PacketQueue>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> pending = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<LastReceiveTime> last_rx = std::make_shared<LastReceiveTime>(std::chrono::steady_clock::now() - 1h);
  std::shared_ptr<KcpDriverStats> stats = std::make_shared<KcpDriverStats>();
  std::thread thread;

  explicit Side(std::chrono::milliseconds timeout) : sock(timeout) {}
  void start(Endpoint peer, std::function<bool(std::span<const uint8_t>)> intercept = {}) {
    auto t = start_kcp_driver(
        {sock.fd, nullptr, peer, outgoing, incoming, stop, pending, last_rx, stats, std::move(intercept)});
    ASSERT_TRUE(t.has_value()) << t.error();
    thread = std::move(*t);
  }
  CountedQueue counted() const { return {outgoing, pending}; }
  ~Side() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
};

// Sizes from 0 to 1 MiB, spread evenly on a log scale (so that small and
// large both occur often), with both ends present.
std::vector<size_t> packet_sizes(size_t count, uint32_t seed) {
  std::mt19937 r(seed);
  std::uniform_real_distribution<double> u(0.0, 20.0);
  std::vector<size_t> s(count);
  for (auto& x : s) x = std::min<size_t>(1 << 20, static_cast<size_t>(std::exp2(u(r))) - 1);
  s[0] = 0;
  s[count / 2] = 1 << 20;
  s[count - 1] = 1;
  return s;
}

}  // namespace

TEST(KcpDriver, SealedPacketsBothWaysThroughALossyProxy) {
  constexpr size_t kCount = 1000;
  // The sessions run with the 1 ms receive time-out the session worker sets.
  Side target(1ms), agent(1ms);
  LossyProxyConfig cfg;
  cfg.seed = 20261130;
  cfg.drop = 0.10;
  cfg.reorder = 0.10;
  cfg.reorder_delay = 5ms;
  auto proxy = LossyUdpProxy::start(agent.sock.addr, cfg);
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  target.start((*proxy)->client_side_addr());
  agent.start((*proxy)->server_side_addr());

  auto keys = make_noise_pair();
  struct Dir {
    Side* from;
    Side* to;
    NoiseChannel* seal;
    NoiseChannel* open;
    std::vector<size_t> sizes;
    uint32_t seed;
  };
  Dir dirs[2] = {{&target, &agent, keys.target.get(), keys.agent.get(), packet_sizes(kCount, 1), 1000000},
                 {&agent, &target, keys.agent.get(), keys.target.get(), packet_sizes(kCount, 2), 2000000}};

  std::vector<std::thread> senders;
  for (auto& d : dirs) {
    senders.emplace_back([&d] {
      for (size_t i = 0; i < kCount; ++i) {
        // A sink does not run far ahead of the stream.
        while (d.from->pending->load() > 8u * 1024 * 1024) std::this_thread::sleep_for(1ms);
        auto sealed = seal_chunked(*d.seal, pattern(d.sizes[i], d.seed + i));
        ASSERT_TRUE(sealed.has_value());
        ASSERT_TRUE(enqueue_counted(d.from->counted(), std::move(*sealed)).has_value());
      }
    });
  }
  std::vector<uint8_t> first_at_agent;
  std::vector<std::thread> receivers;
  size_t received[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    receivers.emplace_back([&, k] {
      Dir& d = dirs[k];
      for (size_t i = 0; i < kCount; ++i) {
        Packet p;
        if (d.to->incoming->recv_for(120s, p) != drovane::base::RecvStatus::Ok) return;
        auto msg = open_sealed(*d.open, p);
        ASSERT_TRUE(msg.has_value()) << "packet " << i << ": " << open_error_text(msg.error());
        ASSERT_EQ(msg->size(), d.sizes[i]) << "packet " << i;
        ASSERT_TRUE(*msg == pattern(d.sizes[i], d.seed + i)) << "packet " << i;
        if (k == 0 && i == 0) first_at_agent = p;
        received[k] = i + 1;
      }
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(received[0], kCount);
  EXPECT_EQ(received[1], kCount);
  // Every queued byte was taken by the drivers.
  EXPECT_TRUE(wait_until([&] { return target.pending->load() == 0 && agent.pending->load() == 0; }, 10s));
  // The link really was lossy and reordering.
  auto up = (*proxy)->to_server_stats(), down = (*proxy)->to_client_stats();
  EXPECT_GT(up.dropped, 0u);
  EXPECT_GT(down.dropped, 0u);
  EXPECT_GT(up.held + down.held, 0u);
  // A packet replayed into the stream is refused by the replay window.
  ASSERT_FALSE(first_at_agent.empty());
  auto again = open_sealed(*keys.agent, first_at_agent);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), OpenError::Replay);
  EXPECT_GT(target.stats->retransmits.load() + target.stats->fast_retransmits.load(), 0u);
  EXPECT_EQ(target.stats->foreign_dropped.load(), 0u);
  // Datagrams from the peer set the last-receive time.
  EXPECT_LT(std::chrono::steady_clock::now() - target.last_rx->get(), 30s);
}

TEST(KcpDriver, StopFlagEndsTheThreadWithinOneReceiveTimeout) {
  // The receive time-out of an established path: 200 ms; the thread must be
  // gone within 300 ms of the flag. A busy machine can stall any thread for a
  // while, so a measurement is taken up to three times on fresh sessions; a
  // driver that overlooks the flag, or waits out more than one time-out,
  // fails all three.
  std::vector<long> tries;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Side a(200ms), b(200ms);
    a.start(b.sock.addr);
    b.start(a.sock.addr);
    ASSERT_TRUE(enqueue_counted(a.counted(), Packet(10, 1)).has_value());
    Packet p;
    ASSERT_EQ(b.incoming->recv_for(30s, p), drovane::base::RecvStatus::Ok);
    // Let the sides fall quiet, so both sit in the blocking receive.
    std::this_thread::sleep_for(400ms);
    auto t0 = std::chrono::steady_clock::now();
    a.stop->store(true);
    a.thread.join();
    auto took = std::chrono::steady_clock::now() - t0;
    // The driver is gone: senders find the outgoing queue closed.
    EXPECT_TRUE(a.outgoing->is_closed());
    tries.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    if (took < 300ms) break;
  }
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer every thread runs several times slower: the bound
  // here only tells a driver that heeds the flag from one that does not; the
  // 300 ms are measured by the other builds.
  constexpr long kBoundMs = 1500;
#else
  constexpr long kBoundMs = 300;
#endif
  EXPECT_LT(tries.back(), kBoundMs) << "took " << ::testing::PrintToString(tries) << " ms";
}

TEST(KcpDriver, EndsWhenTheIncomingQueueReaderIsGone) {
  Side a(20ms), b(20ms);
  a.start(b.sock.addr);
  b.start(a.sock.addr);
  b.incoming->close();  // the receive loop has gone away
  ASSERT_TRUE(wait_until([&] { return b.outgoing->is_closed(); }, 30s));
  b.thread.join();
}

TEST(KcpDriver, DatagramsFromAForeignAddressAreIgnored) {
  Side a(20ms), b(20ms);
  Sock intruder(20ms);
  a.start(b.sock.addr);
  b.start(a.sock.addr);
  const auto before = a.last_rx->get();
  // A well-formed segment carrying the first bytes of the stream ("hello"
  // framed), sent to A from an address that is not its peer.
  std::vector<uint8_t> d(kKcpHeaderLen);
  const std::vector<uint8_t> frame = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  kcp_encode_header({kKcpConv, kKcpCmdPush, 0, 256, 0, 0, 0, uint32_t(frame.size())}, d.data());
  d.insert(d.end(), frame.begin(), frame.end());
  for (int i = 0; i < 5; ++i) ::sendto(intruder.fd, d.data(), d.size(), 0, a.sock.addr.data(), a.sock.addr.size());
  // They did reach the driver, which threw them away.
  EXPECT_TRUE(wait_until([&] { return a.stats->foreign_dropped.load() == 5; }, 30s));
  Packet p;
  EXPECT_EQ(a.incoming->recv_for(300ms, p), drovane::base::RecvStatus::Timeout);
  EXPECT_EQ(a.last_rx->get(), before);
  // The real peer's first packet takes stream position 0 intact.
  const Packet real = pattern(3000, 9);
  ASSERT_TRUE(enqueue_counted(b.counted(), real).has_value());
  ASSERT_EQ(a.incoming->recv_for(30s, p), drovane::base::RecvStatus::Ok);
  EXPECT_EQ(p, real);
  EXPECT_GT(a.last_rx->get(), before);
}

TEST(KcpDriver, InterceptedPeerDatagramsNeverReachTheStream) {
  // The peer repeats a handshake datagram after the session started; the hook
  // takes it (and answers it), the stream stays in step around it.
  Side a(10ms), b(10ms);
  std::atomic<int> taken{0};
  a.start(b.sock.addr, [&](std::span<const uint8_t> d) {
    if (d.size() < 4 || std::memcmp(d.data(), "HSHK", 4) != 0) return false;
    ++taken;
    return true;
  });
  b.start(a.sock.addr);
  const Packet first = pattern(2000, 5), second = pattern(5000, 6);
  ASSERT_TRUE(enqueue_counted(b.counted(), first).has_value());
  Packet p;
  ASSERT_EQ(a.incoming->recv_for(30s, p), drovane::base::RecvStatus::Ok);
  EXPECT_EQ(p, first);
  // Sent from B's own socket, so it comes from the peer address.
  const std::vector<uint8_t> repeat = {'H', 'S', 'H', 'K', 1, 2, 3};
  for (int i = 0; i < 3; ++i)
    ::sendto(b.sock.fd, repeat.data(), repeat.size(), 0, a.sock.addr.data(), a.sock.addr.size());
  EXPECT_TRUE(wait_until([&] { return taken.load() == 3; }, 30s));
  ASSERT_TRUE(enqueue_counted(b.counted(), second).has_value());
  ASSERT_EQ(a.incoming->recv_for(30s, p), drovane::base::RecvStatus::Ok);
  EXPECT_EQ(p, second);
}

TEST(KcpDriver, OversizePacketNeverLeavesAndTheStreamStaysInStep) {
  Side a(5ms), b(5ms);
  a.start(b.sock.addr);
  b.start(a.sock.addr);
  const Packet first = pattern(1000, 1), last = pattern(70000, 2);
  ASSERT_TRUE(enqueue_counted(a.counted(), first).has_value());
  // Refused at the queue, with the reason.
  auto r = enqueue_counted(a.counted(), Packet(kMaxFrameLen + 1, 3));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FrameError::TooLong);
  // Even one put on the queue directly is dropped by the driver.
  a.pending->fetch_add(kMaxFrameLen + 10);
  a.outgoing->send(Packet(kMaxFrameLen + 10, 4));
  ASSERT_TRUE(enqueue_counted(a.counted(), last).has_value());
  Packet p;
  ASSERT_EQ(b.incoming->recv_for(30s, p), drovane::base::RecvStatus::Ok);
  EXPECT_EQ(p, first);
  ASSERT_EQ(b.incoming->recv_for(30s, p), drovane::base::RecvStatus::Ok);
  EXPECT_EQ(p, last);
  EXPECT_TRUE(wait_until([&] { return a.pending->load() == 0; }, 10s));
}

TEST(KcpDriver, AConsumerThatStopsReadingClosesTheSendersWindow) {
  // The session's receive loop stalls (a slow disk behind an upload, say):
  // what the driver queues for it stays bounded, the sender is told a closed
  // window and keeps the rest, and everything arrives once reading resumes.
  constexpr size_t kPacket = 16 * 1024 + 34, kCount = 1536;  // 24 MiB
  Side sender(1ms), receiver(1ms);
  sender.start(receiver.sock.addr);
  receiver.start(sender.sock.addr);
  for (size_t i = 0; i < kCount; ++i)
    ASSERT_TRUE(enqueue_counted(sender.counted(), pattern(kPacket, static_cast<uint32_t>(i))).has_value());

  ASSERT_TRUE(wait_until([&] { return sender.stats->peer_window.load() == 0 || sender.pending->load() == 0; }, 60s));
  EXPECT_EQ(sender.stats->peer_window.load(), 0u) << "the sender's window never closed";
  // Held there for a while: the queue stays under its bound, the sender
  // keeps what the receiver cannot take.
  size_t most = 0;
  for (int i = 0; i < 40; ++i) {
    most = std::max(most, receiver.incoming->queued_bytes());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(most, kIncomingQueueLimit + kIncomingQueueOvershoot);
  EXPECT_GT(sender.pending->load(), kPacket * kCount / 2);

  for (size_t i = 0; i < kCount; ++i) {
    Packet p;
    ASSERT_EQ(receiver.incoming->recv_for(60s, p), drovane::base::RecvStatus::Ok) << "packet " << i;
    ASSERT_TRUE(p == pattern(kPacket, static_cast<uint32_t>(i))) << "packet " << i;
  }
  EXPECT_TRUE(wait_until([&] { return sender.pending->load() == 0; }, 10s));
}

TEST(KcpDriver, AForeignFloodDoesNotHoldUpTheStopFlag) {
  // Datagrams from elsewhere, faster than one thread can read them: the
  // driver still sees its stop flag within 100 ms. Measured up to three
  // times on fresh sessions, since a busy machine can stall any thread once.
  std::vector<long> tries;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Side a(1ms), b(1ms);
    a.start(b.sock.addr);
    b.start(a.sock.addr);
    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 3; ++t) {
      flooders.emplace_back([&] {
        Sock s(1ms);
        uint8_t byte = 0;
        std::array<iovec, 64> iov;
        std::array<mmsghdr, 64> msgs{};
        for (size_t k = 0; k < msgs.size(); ++k) {
          iov[k] = {&byte, 1};
          msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(a.sock.addr.data());
          msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(a.sock.addr.size());
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
        }
        auto end = std::chrono::steady_clock::now() + 20s;
        while (flooding.load() && std::chrono::steady_clock::now() < end) {
          int n = ::sendmmsg(s.fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
          if (n > 0) sent += static_cast<uint64_t>(n);
        }
      });
    }
    // The flood is on.
    EXPECT_TRUE(wait_until([&] { return sent.load() > 200000; }, 60s));
    auto t0 = std::chrono::steady_clock::now();
    a.stop->store(true);
    a.thread.join();
    auto took = std::chrono::steady_clock::now() - t0;
    flooding = false;
    for (auto& t : flooders) t.join();
    tries.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    if (took < 100ms) break;
  }
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer every datagram read costs several times more: the
  // bound here only tells a driver that caps its reads from one that drains
  // the flood for as long as it lasts (20 s); the 100 ms are measured by the
  // other builds.
  constexpr long kBoundMs = 1000;
#else
  constexpr long kBoundMs = 100;
#endif
  EXPECT_LT(tries.back(), kBoundMs) << "took " << ::testing::PrintToString(tries) << " ms";
}
