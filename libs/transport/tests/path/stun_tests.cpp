#include <gtest/gtest.h>

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <functional>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drovane/testing/coro_run.h"
#include "drovane/transport/stun.h"

using namespace drovane::transport;
using drovane::testing::run_coro;
namespace asio = boost::asio;

namespace {

using Bytes = std::vector<uint8_t>;

struct Attr {
  uint16_t type;
  Bytes value;
};

// A STUN message with the given type, the cookie + id of `id` and attributes
// (padded to 4 bytes); `length_override` lets a test lie about the length.
Bytes stun_msg(uint16_t type, const StunTransactionId& id, const std::vector<Attr>& attrs,
               std::optional<uint16_t> length_override = std::nullopt) {
  Bytes body;
  for (const auto& a : attrs) {
    body.push_back(uint8_t(a.type >> 8));
    body.push_back(uint8_t(a.type));
    body.push_back(uint8_t(a.value.size() >> 8));
    body.push_back(uint8_t(a.value.size()));
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4) body.push_back(0);
  }
  uint16_t len = length_override.value_or(uint16_t(body.size()));
  const uint8_t head[] = {uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8), uint8_t(len), 0x21, 0x12, 0xA4, 0x42};
  // Sized once and filled: g++ 12 misreads the growing path of an insert
  // into a full vector as a copy past its end.
  Bytes m(sizeof head + id.size() + body.size());
  auto at = std::copy(std::begin(head), std::end(head), m.begin());
  at = std::copy(id.begin(), id.end(), at);
  std::copy(body.begin(), body.end(), at);
  return m;
}

Bytes xor_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port, uint8_t family = 1) {
  uint16_t xp = port ^ 0x2112;
  return {0,
          family,
          uint8_t(xp >> 8),
          uint8_t(xp),
          uint8_t(a ^ 0x21),
          uint8_t(b ^ 0x12),
          uint8_t(c ^ 0xA4),
          uint8_t(d ^ 0x42)};
}
Bytes plain_v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port, uint8_t family = 1) {
  return {0, family, uint8_t(port >> 8), uint8_t(port), a, b, c, d};
}

const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::string describe(const StunParse& p) {
  if (auto* m = std::get_if<StunMapped>(&p)) return "mapped " + format_addr(m->addr);
  if (auto* r = std::get_if<StunRemember>(&p)) return "remember " + r->text;
  return "ignore";
}

}  // namespace

TEST(StunRequest, BindingRequestLayoutAndRandomIds) {
  auto id = random_transaction_id();
  auto req = build_binding_request(id);
  Bytes head(req.begin(), req.begin() + 8);
  EXPECT_EQ(head, (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(id.begin(), id.end(), req.begin() + 8));
  // Two requests must not share an id (a fixed id would let any old or forged
  // answer count).
  EXPECT_NE(random_transaction_id(), random_transaction_id());
}

TEST(StunResponse, TableOfResponses) {
  StunTransactionId other = kId;
  other[11] ^= 0xFF;
  Bytes ipv6_xor(20, 0);
  ipv6_xor[1] = 0x02;
  struct Case {
    const char* name;
    Bytes datagram;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"xor v4", stun_msg(0x0101, kId, {{0x0020, xor_v4(203, 0, 113, 7, 40000)}}), "mapped 203.0.113.7:40000"},
      {"mapped v4", stun_msg(0x0101, kId, {{0x0001, plain_v4(198, 51, 100, 2, 5)}}), "mapped 198.51.100.2:5"},
      {"mapped first wins", stun_msg(0x0101, kId, {{0x0001, plain_v4(1, 1, 1, 1, 1)}, {0x0020, xor_v4(2, 2, 2, 2, 2)}}),
       "mapped 1.1.1.1:1"},
      {"xor first wins", stun_msg(0x0101, kId, {{0x0020, xor_v4(2, 2, 2, 2, 2)}, {0x0001, plain_v4(1, 1, 1, 1, 1)}}),
       "mapped 2.2.2.2:2"},
      {"other attrs skipped with padding",
       stun_msg(0x0101, kId, {{0x8022, {'a', 'b', 'c'}}, {0x0020, xor_v4(9, 8, 7, 6, 1234)}}), "mapped 9.8.7.6:1234"},
      {"error response", stun_msg(0x0111, kId, {}), "remember unexpected msg type 0x0111"},
      {"too short", Bytes(19, 0), "remember response too short"},
      {"foreign transaction id", stun_msg(0x0101, other, {{0x0020, xor_v4(1, 2, 3, 4, 5)}}), "ignore"},
      {"xor too short", stun_msg(0x0101, kId, {{0x0020, Bytes(7, 0)}}), "remember xor-mapped too short"},
      {"xor ipv6", stun_msg(0x0101, kId, {{0x0020, ipv6_xor}}), "remember IPv6 XOR-MAPPED not handled in PoC"},
      {"xor unknown family", stun_msg(0x0101, kId, {{0x0020, xor_v4(1, 2, 3, 4, 5, 7)}}), "remember unknown family 7"},
      {"mapped too short", stun_msg(0x0101, kId, {{0x0001, Bytes(7, 0)}}), "remember mapped too short"},
      {"mapped v6", stun_msg(0x0101, kId, {{0x0001, plain_v4(1, 2, 3, 4, 5, 2)}}), "remember non-IPv4 MAPPED-ADDRESS"},
      {"no attribute", stun_msg(0x0101, kId, {{0x8022, {'x'}}}), "remember no MAPPED-ADDRESS in response"},
      // The header claims more than arrived: attributes are read to the datagram's end.
      {"length beyond datagram", stun_msg(0x0101, kId, {{0x0020, xor_v4(5, 6, 7, 8, 9)}}, 400), "mapped 5.6.7.8:9"},
      // The header claims less than arrived: bytes past the length are not read.
      {"length shorter than datagram", stun_msg(0x0101, kId, {{0x0020, xor_v4(5, 6, 7, 8, 9)}}, 0),
       "remember no MAPPED-ADDRESS in response"},
      // An attribute whose value runs past the end is not read.
      {"truncated attribute", [] {
         auto m = stun_msg(0x0101, kId, {{0x0020, xor_v4(5, 6, 7, 8, 9)}});
         m.erase(m.end() - 2, m.end());  // shrinking only: resize() would also carry a growing path
         return m;
       }(),
       "remember no MAPPED-ADDRESS in response"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse_binding_response(c.datagram, kId)), c.expect) << c.name;
}

namespace {

// A scripted STUN server on loopback: for each request it receives, `answer`
// says what to send back and from which of its two sockets (the second one
// stands for a stranger that learnt our address).
struct ScriptedStun {
  asio::io_context& io;
  udp::socket sock{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket stranger{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  struct Reply {
    Bytes datagram;
    bool from_stranger = false;
  };
  std::function<std::vector<Reply>(const StunTransactionId&)> answer;
  int requests = 0;

  explicit ScriptedStun(asio::io_context& io_) : io(io_) {}
  std::string addr() const { return format_addr(sock.local_endpoint()); }

  void start() { asio::co_spawn(io, serve(), asio::detached); }
  asio::awaitable<void> serve() {
    std::array<uint8_t, 2048> buf;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n =
          co_await sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (n < 20) continue;
      ++requests;
      StunTransactionId id;
      std::copy(buf.begin() + 8, buf.begin() + 20, id.begin());
      for (auto& r : answer(id)) {
        (r.from_stranger ? stranger : sock).send_to(asio::buffer(r.datagram), from, 0, ec);
      }
    }
  }
};

struct StunFixture : ::testing::Test {
  asio::io_context io;
  ScriptedStun server{io};
  udp::socket client{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  std::expected<udp::endpoint, std::string> bind_once(std::chrono::milliseconds wait = kStunWait) {
    server.start();
    return run_coro(io, stun_binding(client, server.addr(), wait));
  }
};

}  // namespace

TEST_F(StunFixture, AnswerFromServerGivesMappedAddress) {
  server.answer = [](const StunTransactionId& id) {
    return std::vector<ScriptedStun::Reply>{{stun_msg(0x0101, id, {{0x0020, xor_v4(192, 0, 2, 10, 6000)}})}};
  };
  auto r = bind_once();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(format_addr(*r), "192.0.2.10:6000");
}

TEST_F(StunFixture, ErrorResponseIsRememberedAndGatheringFallsBackToLocal) {
  server.answer = [](const StunTransactionId& id) {
    return std::vector<ScriptedStun::Reply>{{stun_msg(0x0111, id, {})}};
  };
  server.start();
  auto g = run_coro(io, gather_candidates(client, server.addr()));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->public_addr, g->local_addr);
  EXPECT_EQ(g->local_addr, format_addr(client.local_endpoint()));

  auto r = run_coro(io, stun_binding(client, server.addr(), std::chrono::milliseconds(600)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unexpected msg type 0x0111");
}

TEST_F(StunFixture, Ipv6AnswerKeepsWaitingForABetterOne) {
  server.answer = [](const StunTransactionId& id) {
    Bytes v6(20, 0);
    v6[1] = 0x02;
    return std::vector<ScriptedStun::Reply>{{stun_msg(0x0101, id, {{0x0020, v6}})},
                                            {stun_msg(0x0101, id, {{0x0001, plain_v4(192, 0, 2, 1, 7)}})}};
  };
  auto r = bind_once();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(format_addr(*r), "192.0.2.1:7");
}

TEST_F(StunFixture, LastRememberedTextIsTheFailure) {
  server.answer = [](const StunTransactionId& id) {
    Bytes v6(20, 0);
    v6[1] = 0x02;
    return std::vector<ScriptedStun::Reply>{{Bytes(10, 1)}, {stun_msg(0x0101, id, {{0x0020, v6}})}};
  };
  auto r = bind_once(std::chrono::milliseconds(800));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "IPv6 XOR-MAPPED not handled in PoC");
}

TEST_F(StunFixture, ForgedAnswersDoNotCount) {
  // A stranger answers with the right id, the server with a wrong id: neither
  // counts, and nothing is remembered from them.
  server.answer = [](const StunTransactionId& id) {
    StunTransactionId wrong = id;
    wrong[0] ^= 1;
    return std::vector<ScriptedStun::Reply>{
        {stun_msg(0x0101, id, {{0x0020, xor_v4(6, 6, 6, 6, 666)}}), true},
        {stun_msg(0x0101, wrong, {{0x0020, xor_v4(7, 7, 7, 7, 777)}})},
    };
  };
  auto r = bind_once(std::chrono::milliseconds(800));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "STUN response timeout");
  EXPECT_EQ(server.requests, 1);
}

TEST_F(StunFixture, SilentServerTimesOutAfterTheWait) {
  server.answer = [](const StunTransactionId&) { return std::vector<ScriptedStun::Reply>{}; };
  auto t0 = SteadyClock::now();
  auto r = bind_once(std::chrono::milliseconds(500));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "STUN response timeout");
  EXPECT_GE(SteadyClock::now() - t0, std::chrono::milliseconds(500));
}

TEST(StunSend, UnusableServerTextIsASendFailure) {
  asio::io_context io;
  udp::socket client{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  auto r = run_coro(io, stun_binding(client, "no-port-here", std::chrono::milliseconds(200)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("send to no-port-here: ", 0), 0u) << r.error();
  // The session socket still gathers: both candidates are its own address.
  auto g = run_coro(io, gather_candidates(client, "no-port-here"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->public_addr, g->local_addr);
}

TEST(StunGather, LocalCandidateUsesTheRouteTowardTheServer) {
  asio::io_context io;
  ScriptedStun server{io};
  server.answer = [](const StunTransactionId& id) {
    return std::vector<ScriptedStun::Reply>{{stun_msg(0x0101, id, {{0x0020, xor_v4(198, 51, 100, 9, 3333)}})}};
  };
  server.start();
  // Bound to the wildcard address: the local IP must come from the route.
  udp::socket client{io, udp::endpoint(asio::ip::address_v4::any(), 0)};
  auto g = run_coro(io, gather_candidates(client, server.addr()));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->local_addr, fmt::format("127.0.0.1:{}", client.local_endpoint().port()));
  EXPECT_EQ(g->public_addr, "198.51.100.9:3333");
  EXPECT_LE(g->finished, SteadyClock::now());
}
