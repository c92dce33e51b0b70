/*
 * Tests for the relay layer. The relay header is built from key text and put in front of every
 * datagram; a relayed datagram is split into payload and handshake message. `run_relay_handshake`
 * is checked against a scripted relay for source and header filtering, resend timing and timeout.
 * `start_relay_bridge` is run on blocking `UdpSocket`s, checking which datagrams it forwards
 * between the app and the relay and how it answers a repeated handshake from its cache.
 * `recv_within` polls those sockets up to a time limit.
 */
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "drovane/core/errors.h"
#include "drovane/core/relay.h"
#include "drovane/testing/coro_run.h"
#include "drovane/transport/punch.h"

using namespace drovane::core;
using drovane::testing::run_coro;
using drovane::transport::SteadyClock;
using drovane::transport::UdpSocket;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(std::span<const uint8_t> d) { return std::string(d.begin(), d.end()); }
udp::endpoint lo0() { return udp::endpoint(asio::ip::address_v4::loopback(), 0); }

// The receive timeout makes `recv_from` return periodically so `recv_within` can check its
// deadline; the default is 200 ms.
UdpSocket bound(std::chrono::milliseconds timeout = 200ms) {
  auto s = UdpSocket::bind(lo0());
  EXPECT_TRUE(s.has_value());
  s->set_recv_timeout(timeout);
  return std::move(*s);
}
udp::endpoint addr_of(const UdpSocket& s) { return *s.local_endpoint(); }

// Receives on a blocking socket until a datagram arrives or `limit` passes.
std::optional<std::pair<std::string, udp::endpoint>> recv_within(UdpSocket& s, std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  std::array<uint8_t, 4096> buf;
  // Each `recv_from` can block for a full socket timeout, so the wait may run past `limit` by up
  // to one timeout.
  while (SteadyClock::now() < deadline) {
    udp::endpoint from;
    auto n = s.recv_from(buf, from);
    if (n) return std::pair{std::string(buf.begin(), buf.begin() + *n), from};
  }
  return std::nullopt;
}

}  // namespace

TEST(RelayHeaderTest, FromKeyText) {
  // The header is the first six bytes of the key text. Longer keys are cut ("1234567890" gives the
  // same header as "123456") and shorter ones padded with zero bytes.
  EXPECT_EQ(parse_relay_header("123456").bytes, (std::array<uint8_t, 6>{'1', '2', '3', '4', '5', '6'}));
  EXPECT_EQ(parse_relay_header("1234567890").bytes, parse_relay_header("123456").bytes);
  EXPECT_EQ(parse_relay_header("12").bytes, (std::array<uint8_t, 6>{'1', '2', 0, 0, 0, 0}));
  EXPECT_EQ(parse_relay_header("").bytes, (std::array<uint8_t, 6>{}));
  auto hs = build_relay_handshake(parse_relay_header("654321"), bytes("xyz"));
  EXPECT_EQ(text(hs), "654321DRVNE-HSxyz");
  // Six header bytes plus the eight-byte magic make 14 bytes when the message is empty.
  EXPECT_EQ(build_relay_handshake(parse_relay_header("654321"), {}).size(), 14u);
}

// What a datagram from the relay carries: our header, then the payload; a
// handshake payload is "DRVNE-HS" and the Noise message.
TEST(RelayHeaderTest, PayloadAndHandshakeMessage) {
  const auto h = parse_relay_header("123456");
  struct Case {
    const char* datagram;
    std::optional<std::string> payload, message;
  } cases[] = {
      {"123456", std::nullopt, std::nullopt},     // the header alone
      {"12345", std::nullopt, std::nullopt},      // shorter than the header
      {"654321abc", std::nullopt, std::nullopt},  // another session's header
      {"123456x", "x", std::nullopt},
      {"123456DRVNE-H", "DRVNE-H", std::nullopt},  // magic cut short
      {"123456DRVNE-HS", "DRVNE-HS", ""},          // empty handshake message
      {"123456DRVNE-HSmsg", "DRVNE-HSmsg", "msg"},
  };
  // A payload exists only for a datagram longer than the header that starts with our header. The
  // handshake message is taken from that payload only when it begins with the full magic.
  for (const auto& k : cases) {
    const auto d = bytes(k.datagram);
    auto payload = relay_payload(h, d);
    ASSERT_EQ(payload.has_value(), k.payload.has_value()) << k.datagram;
    if (!payload) continue;
    EXPECT_EQ(text(*payload), *k.payload) << k.datagram;
    auto message = relay_handshake_message(*payload);
    ASSERT_EQ(message.has_value(), k.message.has_value()) << k.datagram;
    if (message) {
      EXPECT_EQ(text(*message), *k.message) << k.datagram;
    }
  }
}

namespace {

// A scripted relay on loopback for the handshake wait.
struct RelayHandshakeFixture : ::testing::Test {
  asio::io_context io;
  udp::socket app{io, lo0()};
  udp::socket relay{io, lo0()};
  udp::socket stranger{io, lo0()};
  RelayHeader header = parse_relay_header("123456");
  std::vector<std::string> relay_got;

  // Every datagram the relay gets is recorded, but only the first one triggers the scripted
  // answers. Each answer goes to that first sender, from the stranger's socket when flagged,
  // otherwise from the relay's own.
  void relay_answers_after_first(std::vector<std::pair<Bytes, bool /*from stranger*/>> answers) {
    asio::co_spawn(
        io,
        [this, answers]() -> asio::awaitable<void> {
          std::array<uint8_t, 2048> buf;
          bool answered = false;
          for (;;) {
            // Re-armed on each datagram, so the loop ends only after 20 s of silence or on an
            // error.
            auto r = co_await drovane::transport::recv_from_until(relay, buf, SteadyClock::now() + 20s);
            if (r.timed_out || r.ec) co_return;
            relay_got.push_back(std::string(buf.begin(), buf.begin() + r.size));
            if (answered) continue;
            answered = true;
            for (auto& [d, from_stranger] : answers)
              drovane::transport::send_datagram(from_stranger ? stranger : relay, d, r.from);
          }
        },
        asio::detached);
  }
};

}  // namespace

TEST_F(RelayHandshakeFixture, TakesOnlyOurHeaderWithMagicFromTheRelay) {
  // Only the last answer has our header, the full magic and the relay as sender. The four before
  // it must all be skipped for the handshake to return "message-1".
  relay_answers_after_first({
      {bytes("654321DRVNE-HSforeign"), false},  // another session's header
      {bytes("123456DRVNE-HX12345"), false},    // no magic
      {bytes("123456DRVNE-H"), false},          // too short
      {bytes("123456DRVNE-HSspoof"), true},     // not from the relay
      {bytes("123456DRVNE-HSmessage-1"), false},
  });
  auto r = run_coro(io, run_relay_handshake(relay.local_endpoint(), app, header, bytes("123456")));
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  EXPECT_EQ(text(*r), "message-1");
  ASSERT_FALSE(relay_got.empty());
  // The first thing the relay sees is the exact bytes passed in, here the bare header.
  EXPECT_EQ(relay_got.front(), "123456");
}

TEST_F(RelayHandshakeFixture, ExactlyFourteenBytesGiveAnEmptyPayload) {
  // A datagram that is exactly header plus magic (14 bytes) counts as a handshake with an empty
  // message.
  relay_answers_after_first({{bytes("123456DRVNE-HS"), false}});
  auto r = run_coro(io, run_relay_handshake(relay.local_endpoint(), app, header, bytes("123456")));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST_F(RelayHandshakeFixture, RepeatsEvery500msAndTimesOut) {
  relay_answers_after_first({});
  auto t0 = SteadyClock::now();
  // With a 1300 ms limit and a 500 ms period, sends fall at 0, 500 and 1000 ms; 1500 ms would be
  // past the deadline.
  auto r = run_coro(io, run_relay_handshake(relay.local_endpoint(), app, header, bytes("123456DRVNE-HSm1"), 1300ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(SteadyClock::now() - t0, 1300ms);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Crypto);
  EXPECT_EQ(r.error().text, "relay handshake timeout");
  io.restart();
  // Lets the recording coroutine read the copies still queued before they are counted.
  io.run_for(100ms);
  // Sent at 0, 500 and 1000 ms.
  EXPECT_EQ(relay_got.size(), 3u);
  for (const auto& g : relay_got) EXPECT_EQ(g, "123456DRVNE-HSm1");
}

TEST(RelayBridge, ForwardsOnlyBetweenTheAppAndTheRelay) {
  UdpSocket relay_sock = bound(), bridge = bound(), app = bound(), server = bound(), stranger = bound();
  auto header = parse_relay_header("123456");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // `relay_sock` faces the relay (played by `server`), and `bridge` faces the app. The stop flag
  // is shared with the bridge and ends it at the end of the test.
  ASSERT_TRUE(start_relay_bridge(relay_sock, bridge, addr_of(server), header, addr_of(app), stop).has_value());

  // Before the app has sent anything, downlink data goes to the app's address.
  server.send_to(bytes("123456first"), addr_of(relay_sock));
  auto got = recv_within(app, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "first");
  EXPECT_EQ(got->second, addr_of(bridge));

  // Uplink: the app's datagram reaches the relay with the header in front.
  app.send_to(bytes("kcp-segment"), addr_of(bridge));
  got = recv_within(server, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "123456kcp-segment");
  EXPECT_EQ(got->second, addr_of(relay_sock));

  // Things the bridge must drop: a stranger writing to the bridge socket, a
  // stranger writing to the relay socket, a foreign header, a bare header.
  stranger.send_to(bytes("inject"), addr_of(bridge));
  stranger.send_to(bytes("123456inject"), addr_of(relay_sock));
  server.send_to(bytes("999999other"), addr_of(relay_sock));
  server.send_to(bytes("123456"), addr_of(relay_sock));
  // Loopback keeps the order, so "last" being the next thing the app receives shows the injected,
  // foreign-header and bare-header datagrams were all dropped.
  server.send_to(bytes("123456last"), addr_of(relay_sock));
  got = recv_within(app, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "last");
  // The 400 ms wait gives a wrongly forwarded datagram time to reach the server.
  EXPECT_FALSE(recv_within(server, 400ms)) << "the stranger's datagram went up to the relay";
  stop->store(true);
}

TEST(RelayBridge, RepeatedHandshakeIsAnsweredFromTheCache) {
  UdpSocket relay_sock = bound(), bridge = bound(), app = bound(), server = bound();
  auto header = parse_relay_header("123456");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto reply = build_relay_handshake(header, bytes("message-2"));
  // The cached reply is the full relay datagram (header, magic and message 2) sent back when the
  // other side repeats message 1.
  ASSERT_TRUE(start_relay_bridge(relay_sock, bridge, addr_of(server), header, addr_of(app), stop, reply).has_value());
  // The other side did not get message 2 and repeats message 1.
  server.send_to(bytes("123456DRVNE-HSmessage-1"), addr_of(relay_sock));
  auto got = recv_within(server, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "123456DRVNE-HSmessage-2");
  // Session data still goes to the app, and the handshake never did.
  server.send_to(bytes("123456data"), addr_of(relay_sock));
  got = recv_within(app, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "data");
  stop->store(true);
}
