// The next server message before a deadline (next_server_msg) on real TLS
// connections to the test gate: what a conversation skips, the close frame,
// the end of the stream and the deadline.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/core/errors.h"
#include "drovane/core/gate_reading.h"
#include "drovane/testing/gate_setup.h"

using namespace drovane::core;
using namespace drovane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace net = boost::asio;
using net::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// One wait as a test compares it: "message <tag>", "other", "timed out",
// "ended: <what the conversation reports>".
std::string shown(const GateEvent& ev) {
  switch (ev.kind) {
    case GateEvent::Message:
      return "message " + std::string(ev.message->tag());
    case GateEvent::Other:
      return "other";
    case GateEvent::TimedOut:
      return "timed out";
    case GateEvent::Ended:
      return "ended: " + ev.end_error().text;
  }
  return "?";
}

json on_connect(json actions) { return {{"on_connect", std::move(actions)}}; }

// Opens a connection (and sends `first`, when given) and waits until the
// first wait that is not "message" or "other", or until `count` waits; every
// wait has the one deadline `limit` from the opening.
std::vector<std::string> waits(std::chrono::milliseconds limit, std::size_t count = 100,
                               std::optional<ClientMsg> first = std::nullopt) {
  return run_on_strand([limit, count, first]() -> awaitable<std::vector<std::string>> {
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return std::vector<std::string>{"connect: " + c.error().text};
    // A gate that goes away on it may fail the send itself: the wait tells.
    if (first) (void)co_await send_client_msg(*c, *first);
    const auto deadline = Clock::now() + limit;
    std::vector<std::string> out;
    while (out.size() < count) {
      GateEvent ev = co_await next_server_msg(*c, deadline);
      out.push_back(shown(ev));
      if (ev.kind == GateEvent::TimedOut || ev.kind == GateEvent::Ended) break;
    }
    co_return out;
  });
}

// Hex of the pongs the gate got, once the connection has closed (every pong
// is in the log by then).
std::vector<std::string> pongs_after_close(const TestGateProcess& gate) {
  EXPECT_TRUE(gate.wait_for([](auto& ev) {
    for (auto& e : ev)
      if (e["ev"] == "closed") return true;
    return false;
  }));
  std::vector<std::string> out;
  for (auto& e : gate.events("pong")) out.push_back(e["hex"]);
  return out;
}

class GateReadingTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("DROVANE_GATE_CA"); }
};

}  // namespace

TEST_F(GateReadingTest, SkipsWhatIsNoMessageAndTheGateGetsOnePongPerPing) {
  TestGateProcess gate(gate_options(on_connect({
      {{"send_raw", "not json {"}},
      {{"ping", "a"}},
      {{"send", {{"type", "device_ready"}, {"key", "1"}}}},
      {{"send_binary_hex", "00ff"}},
      {{"pong", "u"}},
      {{"send_raw", R"({"type":"key_gate","server":"a","server":"b"})"}},
      {{"ping", "b"}},
      {{"send", {{"type", "key_gate"}, {"server", "gate9.drovane.example"}}}},
  })));
  trust_gate_ca(gate.ca_pem());
  EXPECT_EQ(waits(20s, 8), (std::vector<std::string>{"other", "other", "message device_ready", "other", "other",
                                                     "other", "other", "message key_gate"}));
  // The websocket layer answered each ping; nothing answered one twice.
  EXPECT_EQ(pongs_after_close(gate), (std::vector<std::string>{"61", "62"}));
}

TEST_F(GateReadingTest, TheGateGoingAwayEndsTheWait) {
  struct Case {
    const char* name;
    json actions;
  };
  const Case cases[] = {
      // No message can follow a close frame: the wait ends with it, although
      // the stream does not end while the gate holds the connection.
      {"close frame, connection held", {{{"close_frame", {{"code", 1000}, {"reason", "bye"}}}}}},
      {"closing handshake", {{{"close", {{"code", 4000}, {"reason", "later"}}}}}},
  };
  for (const auto& c : cases) {
    json actions = json::array({{{"send", {{"type", "device_ready"}, {"key", "1"}}}}});
    for (const auto& a : c.actions) actions.push_back(a);
    TestGateProcess gate(gate_options(on_connect(actions)));
    trust_gate_ca(gate.ca_pem());
    EXPECT_EQ(waits(20s), (std::vector<std::string>{"message device_ready", "ended: ws closed"})) << c.name;
  }
  // A connection torn down under the reader ends it with the failure's text
  // or as the end of the stream, whichever the TLS layer saw.
  TestGateProcess gate(
      gate_options({{"rules", {{{"match", {{"type", "lookup_key_gate"}}}, {"actions", {{{"drop", true}}}}}}}}));
  trust_gate_ca(gate.ca_pem());
  const auto got = waits(20s, 100, ClientMsg::LookupKeyGate{"123456"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("ended: ")) << got[0];
}

TEST_F(GateReadingTest, ThePassedDeadlineHoldsWhileAMessageWaitsAndTheMessageStays) {
  TestGateProcess gate(gate_options(on_connect({{{"send", {{"type", "key_gate"}, {"server", "g"}}}}})));
  trust_gate_ca(gate.ca_pem());
  const auto got = run_on_strand([]() -> awaitable<std::vector<std::string>> {
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return std::vector<std::string>{"connect: " + c.error().text};
    const auto give_up = Clock::now() + 20s;
    while (queued_frame_bytes(*c) == 0 && Clock::now() < give_up) co_await sleep_for(10ms);
    std::vector<std::string> out;
    GateEvent late = co_await next_server_msg(*c, Clock::now() - 1ms);
    out.push_back(shown(late));
    GateEvent next = co_await next_server_msg(*c, Clock::now() + 20s);
    out.push_back(shown(next));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"timed out", "message key_gate"}));
}

TEST_F(GateReadingTest, ASilentGateTimesOutAtTheDeadlineNotBefore) {
  TestGateProcess gate(gate_options(json::object()));
  trust_gate_ca(gate.ca_pem());
  const auto late_by = run_on_strand([]() -> awaitable<std::optional<Clock::duration>> {
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return std::nullopt;
    const auto deadline = Clock::now() + 300ms;
    GateEvent ev = co_await next_server_msg(*c, deadline);
    if (ev.kind != GateEvent::TimedOut) co_return std::nullopt;
    co_return Clock::now() - deadline;
  });
  ASSERT_TRUE(late_by);
  EXPECT_GE(*late_by, Clock::duration::zero());
}
