// Key lookup walk, peer wait and the end notice against test gates on
// 127.0.0.x:9443 (one network namespace for the whole binary).
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drovane/core/errors.h"
#include "drovane/core/gate_requests.h"
#include "drovane/testing/gate_setup.h"

using namespace drovane::core;
using namespace drovane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace net = boost::asio;
using net::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a gate script with a single rule: any client message whose "type" equals `type` is
// answered by sending `reply` back on the same connection.
json answer(const std::string& type, json reply) {
  return {{"rules", {{{"match", {{"type", type}}}, {"actions", {{{"send", std::move(reply)}}}}}}}};
}

// A gate logs "open" for each connection it accepts, so an empty list proves the walk never
// reached this gate.
bool has_connection(const TestGateProcess& g) { return !g.events("open").empty(); }

// Runs the lookup on a strand with the fixed key "123456" and kGatePort; the gates are tried in
// the order given, and `limit` defaults to kLookupLimit.
std::expected<KeyLookupResult, CoreError> lookup(std::vector<std::string> gates,
                                                 std::chrono::milliseconds limit = kLookupLimit) {
  return run_on_strand([gates, limit]() -> awaitable<std::expected<KeyLookupResult, CoreError>> {
    // The captured vector is const inside this non-mutable lambda, so it is copied into a local
    // that can really be moved into the call.
    std::vector<std::string> list = gates;
    std::string key = "123456";
    co_return co_await lookup_key_on_gates(std::move(list), std::move(key), kGatePort, limit);
  });
}

// Opens a connection, sends `join` and waits for the peer.
std::expected<PeerInfo, CoreError> join_and_wait(const std::string& host, std::chrono::milliseconds limit,
                                                 Candidates mine = {"198.51.100.1:1000", "10.0.0.1:1000"}) {
  // A failed connect or send is returned as that error before any waiting; otherwise the result is
  // whatever wait_for_peer reports within `limit`.
  return run_on_strand([=]() -> awaitable<std::expected<PeerInfo, CoreError>> {
    const std::string url = gate_url(host);
    auto c = co_await open_gate_connection(url);
    if (!c) co_return std::unexpected(c.error());
    // The join carries the key and this side's own candidates; in the rendezvous test these are
    // exactly what the other side receives.
    const ClientMsg join = ClientMsg::Join{"123456", mine};
    auto sent = co_await send_client_msg(*c, join);
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await wait_for_peer(*c, limit);
  });
}

// Sixty-four lowercase hex characters for the 32 bytes 0 to 31 in order, so byte i must decode to
// i.
const std::string kPskLower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// SetUp makes a fresh work directory per test, and every gate in the test gets its "ca"
// subdirectory; TearDown unsets DROVANE_GATE_CA so trust set in one test does not carry into the
// next.
class GateRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { ca_dir_ = (TestGateProcess::make_work_dir() / "ca").string(); }
  void TearDown() override { unsetenv("DROVANE_GATE_CA"); }
  // Gates of one test share one CA so one DROVANE_GATE_CA trusts them all.
  std::unique_ptr<TestGateProcess> gate(const std::string& host, json script) {
    auto g = std::make_unique<TestGateProcess>(gate_options(std::move(script), host, ca_dir_));
    // Because the gates share one CA, trusting the PEM of the latest gate also covers those
    // started before it.
    trust_gate_ca(g->ca_pem());
    return g;
  }
  std::string ca_dir_;
};

}  // namespace

// Uppercase input must decode to the same 32 bytes as lowercase.
TEST(SessionPskDecoding, Table) {
  auto ok = decode_session_psk(kPskLower);
  ASSERT_TRUE(ok);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ok->bytes[i], i);
  std::string upper = kPskLower;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(decode_session_psk(upper), ok);
  // "+5" reads as 5, like a base-16 number read with a sign.
  std::string plus = kPskLower;
  // Byte 5 is written by characters 10 and 11 ("05"); replacing them with "+5" must still give 5.
  plus.replace(10, 2, "+5");
  auto p = decode_session_psk(plus);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes[5], 5);

  // Each entry must fail: empty, 63 and 65 characters, a non-hex 'g', a leading "-1" (unlike
  // "+5"), a leading space, a first pair "++", and two strings that are 64 bytes long only because
  // a multi-byte character fills some of them.
  const std::string bad[] = {
      "",
      kPskLower.substr(0, 63),
      kPskLower + "0",
      "g" + kPskLower.substr(1),
      "-1" + kPskLower.substr(2),
      " 1" + kPskLower.substr(2),
      "+" + kPskLower.substr(1, 63).replace(0, 1, "+"),
      // A two-byte character inside the 64 bytes, split across a pair.
      "0" + std::string("\xc3\xa9") + kPskLower.substr(3),
      "\xed\x95\x9c" + kPskLower.substr(3),
  };
  // The failing input is streamed with the expectation so a failure shows which entry decoded.
  for (const auto& b : bad) EXPECT_FALSE(decode_session_psk(b)) << b;
}

// With no gates the call fails at once as Signaling with that exact text; no connection is
// attempted.
TEST_F(GateRequestsTest, LookupEmptyListAsksNobody) {
  auto r = lookup({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Signaling);
  EXPECT_EQ(r.error().text, "물어볼 진입점이 없음");
}

TEST_F(GateRequestsTest, LookupSkipsAGateThatIsDownAndTakesTheNext) {
  // Unrelated messages, unparsable text, a ping and a binary frame come first.
  json script = {{"rules",
                  {{{"match", {{"type", "lookup_key_gate"}, {"key", "123456"}}},
                    {"actions",
                     {{{"send", {{"type", "device_ready"}, {"key", "1"}}}},
                      {{"send_raw", "not json {"}},
                      {{"send_raw", R"({"type":"key_gate","server":"a","server":"b"})"}},
                      {{"ping", "x"}},
                      {{"send_binary_hex", "00"}},
                      {{"send", {{"type", "key_gate"}, {"server", "gate9.drovane.example"}}}}}}}}}};
  auto second = gate("127.0.0.2", script);
  auto r = lookup({"127.0.0.3", "127.0.0.2"});
  ASSERT_TRUE(r) << fmt_core_error(r.error());
  EXPECT_EQ(r->answered_by, "127.0.0.2");
  EXPECT_EQ(r->server, "gate9.drovane.example");
  // The gate's first received message is exactly the lookup request, with no extra fields.
  EXPECT_EQ(second->received_messages().at(0), json({{"type", "lookup_key_gate"}, {"key", "123456"}}));
}

// A not-found reply counts as an answer: success with no server, and the walk stops there, so the
// second gate is never connected.
TEST_F(GateRequestsTest, LookupNotFoundEndsTheWalk) {
  auto first = gate("127.0.0.1", answer("lookup_key_gate", {{"type", "key_gate_not_found"}, {"key", "x"}}));
  auto second = gate("127.0.0.2", answer("lookup_key_gate", {{"type", "key_gate"}, {"server", "s"}}));
  auto r = lookup({"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(r) << fmt_core_error(r.error());
  EXPECT_EQ(r->answered_by, "127.0.0.1");
  EXPECT_FALSE(r->server.has_value());
  EXPECT_FALSE(has_connection(*second));
}

// An error reply becomes Rejected with the reason as its text, and it also stops the walk before
// the second gate.
TEST_F(GateRequestsTest, LookupErrorIsRejectedAndEndsTheWalk) {
  auto first = gate("127.0.0.1", answer("lookup_key_gate", {{"type", "error"}, {"reason", "bad key"}}));
  auto second = gate("127.0.0.2", answer("lookup_key_gate", {{"type", "key_gate"}, {"server", "s"}}));
  auto r = lookup({"127.0.0.1", "127.0.0.2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Rejected);
  EXPECT_EQ(r.error().text, "bad key");
  EXPECT_FALSE(has_connection(*second));
}

// The silent first gate holds the walk for at least ten seconds before the second gate is tried;
// the 60 s bound only guards against a hang.
TEST_F(GateRequestsTest, LookupSilentGateTimesOutAfterTenSecondsThenNextAnswers) {
  auto first = gate("127.0.0.1", json::object());
  auto second = gate("127.0.0.2", answer("lookup_key_gate", {{"type", "key_gate"}, {"server", "s2"}}));
  const auto t0 = Clock::now();
  auto r = lookup({"127.0.0.1", "127.0.0.2"});
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r) << fmt_core_error(r.error());
  EXPECT_EQ(r->answered_by, "127.0.0.2");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 60s);
}

// The result depends on order: the last gate tried decides the error.
TEST_F(GateRequestsTest, LookupReportsTheLastFailure) {
  // A gate that closes at once, then one that is down: the last error wins.
  auto closing = gate("127.0.0.1", {{"on_connect", {{{"close", {{"code", 1000}}}}}}});
  auto r = lookup({"127.0.0.1", "127.0.0.4"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Signaling);
  // Port 9443 is kGatePort, and the text names the host and port that refused.
  EXPECT_THAT(r.error().text, ::testing::StartsWith("ws connect: 127.0.0.4:9443: "));

  auto r2 = lookup({"127.0.0.4", "127.0.0.1"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text, "ws closed");

  auto silent = gate("127.0.0.2", json::object());
  // A 500 ms limit keeps this timeout case short while still giving "lookup timeout".
  auto r3 = lookup({"127.0.0.2"}, 500ms);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().text, "lookup timeout");
}

TEST_F(GateRequestsTest, LookupEndsOnACloseFrameWhileTheGateHoldsTheConnection) {
  // Nothing can answer after the close frame: "ws closed" at once, and the
  // walk goes on, rather than the whole limit spent on a gate that hangs.
  auto hanging = gate("127.0.0.1", {{"on_connect", {{{"close_frame", {{"code", 1001}}}}}}});
  auto second = gate("127.0.0.2", answer("lookup_key_gate", {{"type", "key_gate"}, {"server", "s2"}}));
  // Alone, the hanging gate fails with "ws closed" rather than running out the 60 s limit.
  auto r = lookup({"127.0.0.1"}, 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ws closed");
  auto walked = lookup({"127.0.0.1", "127.0.0.2"}, 60s);
  ASSERT_TRUE(walked) << fmt_core_error(walked.error());
  EXPECT_EQ(walked->answered_by, "127.0.0.2");
}

// The PSK is sent in uppercase to check that the peer wait decodes it without regard to case; the
// sleeps make the later pings arrive while the wait is under way.
TEST_F(GateRequestsTest, PeerWaitAnswersPingsOnceSkipsOthersAndDecodesThePsk) {
  std::string upper = kPskLower;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  json script = {{"rules",
                  {{{"match", {{"type", "join"}}},
                    {"actions",
                     {{{"ping", "a"}},
                      {{"send", {{"type", "device_ready"}, {"key", "1"}}}},
                      {{"send_raw", "{]"}},
                      {{"sleep", 0.2}},
                      {{"ping", "b"}},
                      {{"sleep", 0.2}},
                      {{"ping", "c"}},
                      {{"send",
                        {{"type", "peer"},
                         {"candidates", {{"public_addr", "203.0.113.9:5000"}, {"local_addr", "192.168.0.9:5000"}}},
                         {"psk", upper},
                         {"resume", "r-1"}}}}}}}}}};
  auto g = gate("127.0.0.1", script);
  auto r = join_and_wait("127.0.0.1", 30s);
  ASSERT_TRUE(r) << fmt_core_error(r.error());
  // Candidates come back in order, public address first and then local address.
  EXPECT_EQ(r->candidates, (Candidates{"203.0.113.9:5000", "192.168.0.9:5000"}));
  EXPECT_EQ(r->psk, *decode_session_psk(kPskLower));
  EXPECT_EQ(r->resume, "r-1");
  // The connection is gone once the wait returned and the test coroutine
  // ended; every pong is in the log by the time the close is.
  ASSERT_TRUE(g->wait_for([](auto& ev) {
    for (auto& e : ev)
      if (e["ev"] == "closed") return true;
    return false;
  }));
  std::vector<std::string> pongs;
  for (auto& e : g->events("pong")) pongs.push_back(e["hex"]);
  // One pong per ping, each echoing its ping payload ("a", "b", "c") as hex, and none repeated.
  EXPECT_EQ(pongs, (std::vector<std::string>{"61", "62", "63"}));
}

// Only the lowercase reason "use_webrtc" maps to BrowserAgentKey with empty text; any other
// spelling stays Rejected with the reason kept verbatim.
TEST_F(GateRequestsTest, PeerWaitErrorsByReason) {
  struct Case {
    json reply;
    CoreErrorKind kind;
    std::string text;
  };
  // The four peer replies have no PSK, 63 hex characters, a non-hex first character, or 64 bytes
  // that begin with a two-byte character; all of them give the same Crypto error.
  const Case cases[] = {
      {{{"type", "error"}, {"reason", "use_webrtc"}}, CoreErrorKind::BrowserAgentKey, ""},
      {{{"type", "error"}, {"reason", "USE_WEBRTC"}}, CoreErrorKind::Rejected, "USE_WEBRTC"},
      {{{"type", "rejected"}, {"reason", "busy"}}, CoreErrorKind::Rejected, "busy"},
      {{{"type", "peer"}, {"candidates", {{"public_addr", "a"}, {"local_addr", "b"}}}},
       CoreErrorKind::Crypto,
       "서버가 세션 PSK를 안 줌(구버전 relay?) — NNpsk0 핸드셰이크 불가"},
      {{{"type", "peer"}, {"candidates", {{"public_addr", "a"}, {"local_addr", "b"}}}, {"psk", kPskLower.substr(1)}},
       CoreErrorKind::Crypto,
       "서버가 세션 PSK를 안 줌(구버전 relay?) — NNpsk0 핸드셰이크 불가"},
      {{{"type", "peer"},
        {"candidates", {{"public_addr", "a"}, {"local_addr", "b"}}},
        {"psk", "z" + kPskLower.substr(1)}},
       CoreErrorKind::Crypto,
       "서버가 세션 PSK를 안 줌(구버전 relay?) — NNpsk0 핸드셰이크 불가"},
      {{{"type", "peer"},
        {"candidates", {{"public_addr", "a"}, {"local_addr", "b"}}},
        {"psk", "é" + kPskLower.substr(2)}},
       CoreErrorKind::Crypto,
       "서버가 세션 PSK를 안 줌(구버전 relay?) — NNpsk0 핸드셰이크 불가"},
  };
  for (const auto& c : cases) {
    auto g = gate("127.0.0.1", answer("join", c.reply));
    auto r = join_and_wait("127.0.0.1", 30s);
    ASSERT_FALSE(r) << c.reply.dump();
    EXPECT_EQ(r.error().kind, c.kind) << c.reply.dump();
    EXPECT_EQ(r.error().text, c.text) << c.reply.dump();
  }
}

TEST_F(GateRequestsTest, PeerWaitEndsOnCloseAndOnItsDeadline) {
  {
    auto g =
        gate("127.0.0.1", {{"rules", {{{"match", {{"type", "join"}}}, {"actions", {{{"close", json::object()}}}}}}}});
    auto r = join_and_wait("127.0.0.1", 30s);
    ASSERT_FALSE(r);
    // Closing the connection after the join ends the wait with "ws closed" long before its 30 s
    // limit.
    EXPECT_EQ(r.error().text, "ws closed");
  }
  {
    // Pings keep coming for 10 s, yet the one 2 s deadline of the wait does
    // not move.
    json actions = json::array();
    // 25 pings with 0.4 s sleeps keep traffic flowing for about 10 s, well past the 2 s deadline.
    for (int i = 0; i < 25; ++i) {
      actions.push_back({{"ping", std::to_string(i)}});
      actions.push_back({{"sleep", 0.4}});
    }
    auto g = gate("127.0.0.1", {{"rules", {{{"match", {{"type", "join"}}}, {"actions", actions}}}}});
    // The steps are written out here instead of using join_and_wait so that the measured time
    // covers only wait_for_peer, not the connect and the send.
    auto r = run_on_strand([]() -> awaitable<std::pair<std::expected<PeerInfo, CoreError>, Clock::duration>> {
      const std::string url = gate_url();
      auto c = co_await open_gate_connection(url);
      if (!c)
        co_return std::make_pair(std::expected<PeerInfo, CoreError>(std::unexpected(c.error())), Clock::duration{});
      const ClientMsg join = ClientMsg::Join{"123456", {"a:1", "b:2"}};
      (void)co_await send_client_msg(*c, join);
      const auto t0 = Clock::now();
      auto w = co_await wait_for_peer(*c, 2s);
      co_return std::make_pair(std::move(w), Clock::now() - t0);
    });
    ASSERT_FALSE(r.first);
    EXPECT_EQ(r.first.error().kind, CoreErrorKind::Signaling);
    EXPECT_EQ(r.first.error().text, "peer wait timeout");
    // Between 2 s and 9 s: the pings did not push the deadline back, and a non-empty pong log
    // shows they were answered during the wait.
    EXPECT_GE(r.second, 2s);
    EXPECT_LT(r.second, 9s);
    EXPECT_FALSE(g->events("pong").empty());
  }
}

// The rendezvous gate pairs the two joins: each side receives the other's candidates, both get the
// same PSK, and the resume value comes from the script.
TEST_F(GateRequestsTest, RendezvousPairsTwoJoinsWithOneSharedPsk) {
  auto g = gate("127.0.0.1", {{"rendezvous", {{"resume", "rz"}}}});
  // Preset to an error so that, if the thread never assigns a result, the check fails instead of
  // reading an empty value.
  std::expected<PeerInfo, CoreError> agent = std::unexpected(CoreError::signaling("not run"));
  // The two joins run at the same time on separate threads, because each wait only ends once the
  // other side has joined.
  std::thread other([&] { agent = join_and_wait("127.0.0.1", 30s, {"198.51.100.2:2000", "10.0.0.2:2000"}); });
  auto target = join_and_wait("127.0.0.1", 30s, {"198.51.100.1:1000", "10.0.0.1:1000"});
  other.join();
  ASSERT_TRUE(target) << fmt_core_error(target.error());
  ASSERT_TRUE(agent) << fmt_core_error(agent.error());
  EXPECT_EQ(target->candidates, (Candidates{"198.51.100.2:2000", "10.0.0.2:2000"}));
  EXPECT_EQ(agent->candidates, (Candidates{"198.51.100.1:1000", "10.0.0.1:1000"}));
  EXPECT_EQ(target->psk, agent->psk);
  EXPECT_EQ(target->resume, "rz");
}

// The gate never replies, yet the notice still completes quickly, over a single connection that
// carries exactly one message.
TEST_F(GateRequestsTest, EndNoticeReachesASilentGateAndClosesCleanly) {
  auto g = gate("127.0.0.1", json::object());
  const auto t0 = Clock::now();
  auto r = run_on_strand([]() -> awaitable<std::expected<void, CoreError>> {
    std::string url = gate_url();
    std::string key = "654321";
    co_return co_await notify_device_session_ended(std::move(url), std::move(key));
  });
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r) << fmt_core_error(r.error());
  EXPECT_LT(took, 60s);
  ASSERT_TRUE(g->wait_for([](auto& ev) {
    for (auto& e : ev)
      if (e["ev"] == "closed") return true;
    return false;
  }));
  EXPECT_EQ(g->received_messages(), (std::vector<json>{{{"type", "device_session_ended"}, {"key", "654321"}}}));
  // Code 1000 in the close log shows the connection ended with a closing handshake.
  EXPECT_EQ(g->events("closed").at(0)["code"], 1000);  // a closing handshake, not a reset
  EXPECT_EQ(g->events("open").size(), 1u);
}

TEST_F(GateRequestsTest, EndNoticeToAGateThatIsDownFails) {
  auto r = run_on_strand([]() -> awaitable<std::expected<void, CoreError>> {
    std::string url = gate_url("127.0.0.4");
    std::string key = "654321";
    co_return co_await notify_device_session_ended(std::move(url), std::move(key));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CoreErrorKind::Signaling);
  EXPECT_THAT(r.error().text, ::testing::StartsWith("ws connect: 127.0.0.4:9443: "));
}
