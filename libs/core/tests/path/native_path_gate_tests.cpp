// The whole establishment against the test gate (websocket, STUN and relay on
// the fixed ports 9443/9444/9445, so in a network namespace of its own) and the
// test agent, followed by a thousand sealed packets each way over KCP with 5%
// loss on the agent's leg.
#include <fstream>

#include <gtest/gtest.h>

#include "drovane/core/errors.h"
#include "drovane/testing/coro_run.h"
#include "drovane/testing/files.h"
#include "drovane/testing/peer_process.h"
#include "drovane/testing/regex.h"
#include "drovane/testing/test_channel.h"
#include "drovane/testing/test_gate_process.h"
#include "kcp_harness.h"

using namespace drovane::core;
using drovane::testing::KcpEnd;
using drovane::testing::PeerProcess;
using drovane::testing::TestGateProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using drovane::testing::read_text;

// The ports are fixed: 9443 for the websocket, 9444 for STUN and 9445 for the relay. The target
// (this process) and the agent each get their own work directory, so their path and punch reports
// stay apart.
struct GateRig : ::testing::Test {
  fs::path target_tmp = TestGateProcess::make_work_dir();
  fs::path agent_tmp = TestGateProcess::make_work_dir();
  std::unique_ptr<TestGateProcess> gate;
  const std::string key = "482913";

  // The script makes the gate hand out "resume-482913". The port checks end the test at once if
  // the gate did not bind the ports it was asked for.
  void SetUp() override {
    TestGateProcess::Options o;
    o.port = 9443;
    o.script = {{"rendezvous", {{"resume", "resume-482913"}}}};
    o.extra_args = {"--stun-port", "9444", "--relay-port", "9445"};
    gate = std::make_unique<TestGateProcess>(o);
    ASSERT_EQ(gate->ready().value("stun_port", 0), 9444);
    ASSERT_EQ(gate->ready().value("relay_port", 0), 9445);
    setenv("DROVANE_GATE_CA", gate->ca_pem().c_str(), 1);
    setenv("TMPDIR", target_tmp.c_str(), 1);
  }
  // The gate is stopped before either work directory is removed.
  void TearDown() override {
    unsetenv("TMPDIR");
    gate.reset();
    fs::remove_all(target_tmp);
    fs::remove_all(agent_tmp);
  }

  // The agent uses the same key and drops 5% of its packets. It sends 1000 messages and expects
  // 1000. Extra arguments such as "--no-punch" go at the end, and its environment gives it the
  // gate's CA and its own TMPDIR.
  std::unique_ptr<PeerProcess> start_agent(std::vector<std::string> extra) {
    std::vector<std::string> args = {std::string(DROVANE_BINARY_DIR) + "/tests/peers/agent/drovane-test-agent",
                                     "--gate",
                                     "127.0.0.1:9443",
                                     "--key",
                                     key,
                                     "--loss",
                                     "0.05",
                                     "--send-count",
                                     "1000",
                                     "--expect-count",
                                     "1000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(
        args, std::vector<std::string>{"DROVANE_GATE_CA=" + gate->ca_pem(), "TMPDIR=" + agent_tmp.string()});
  }

  // On the session worker's kind of runtime: two threads, the task on a strand.
  std::expected<EstablishedPath, CoreError> establish(bool self_remote) {
    return drovane::testing::run_on_strand(establish_native_path("wss://127.0.0.1:9443", "127.0.0.1:9444",
                                                                 "127.0.0.1:9445", key, PathRole::Client, self_remote));
  }

  // Numbered messages both ways; the agent checks its side and says DONE.
  void exchange(EstablishedPath path, PeerProcess& agent) {
    // All 1000 messages are queued before any is read. Each receive may wait up to 120 s, and
    // numbered_seq must equal i, so a message that arrives out of order fails the test.
    KcpEnd end(std::move(path));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(end.send(drovane::testagent::numbered_message(i)));
    for (int i = 0; i < 1000; ++i) {
      auto got = end.recv(120s);
      ASSERT_TRUE(got) << "message " << i << " did not arrive";
      ASSERT_EQ(drovane::testagent::numbered_seq(*got), i);
    }
    // The target's side is checked first; DONE is the agent's report on its own side, and exit
    // code 0 must follow.
    auto done = agent.wait_for_line("DONE", 120s);
    ASSERT_TRUE(done) << "agent did not finish; it said:\n" << fmt::format("{}", fmt::join(agent.lines(), "\n"));
    EXPECT_EQ(agent.wait_exit(30s), 0);
  }

  // The messages the target sent on its gate connection (the one that is not
  // the agent's: the agent never sends target_ready and joins first or second).
  std::vector<nlohmann::json> target_messages(const std::string& agent_candidates_public) {
    // Groups the gate's "recv" events by connection id and parses each text as JSON. A connection
    // is the agent's if any of its joins carries the agent's public address; the messages of the
    // first other connection are returned.
    std::map<int, std::vector<nlohmann::json>> by_conn;
    for (auto& e : gate->events("recv"))
      by_conn[e.at("conn").get<int>()].push_back(nlohmann::json::parse(e.at("text").get<std::string>()));
    for (auto& [conn, msgs] : by_conn) {
      bool is_agent = false;
      for (auto& m : msgs)
        if (m.value("type", "") == "join" && m["candidates"].value("public_addr", "") == agent_candidates_public)
          is_agent = true;
      if (!is_agent) return msgs;
    }
    return {};
  }
};

std::string agent_public(PeerProcess& agent) {
  for (auto& l : agent.lines())
    if (l.starts_with("CANDIDATES public=")) return l.substr(18, l.find(' ', 18) - 18);
  return {};
}

}  // namespace

// With self_remote true, the target announces itself with target_ready and the peers meet on the
// local path.
TEST_F(GateRig, DirectLocalPathCarriesASessionWithLoss) {
  auto agent = start_agent({});
  ASSERT_TRUE(agent->started());
  auto path = establish(/*self_remote=*/true);
  ASSERT_TRUE(path.has_value()) << fmt_core_error(path.error());
  EXPECT_EQ(path->path, "local");
  EXPECT_FALSE(path->relayed);
  EXPECT_EQ(path->key, key);
  EXPECT_EQ(path->resume, "resume-482913");
  auto line = agent->wait_for_line("PATH ", 30s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("path=local relayed=false"), std::string::npos) << *line;

  // The target's gate conversation: target_ready before join.
  auto msgs = target_messages(agent_public(*agent));
  ASSERT_GE(msgs.size(), 2u);
  // The first message must be exactly target_ready with the key, with no other fields.
  EXPECT_EQ(msgs[0], (nlohmann::json{{"type", "target_ready"}, {"key", key}}));
  EXPECT_EQ(msgs[1].value("type", ""), "join");
  EXPECT_EQ(msgs[1].value("key", ""), key);

  std::string report = read_text(target_tmp / "drovane_path.txt");
  // regex_match must cover the whole report, so it holds one try and no relay fallback line.
  std::regex report_re(
      "--- try 1 ---\nrole=Client\nkey=482913\nmy_public=127\\.0\\.0\\.1:\\d+\nmy_local=127\\.0\\.0\\.1:\\d+\n"
      "peer_public=127\\.0\\.0\\.1:\\d+\npeer_local=127\\.0\\.0\\.1:\\d+\nsame_public_ip=true → LOCAL-ONLY PUNCH\n"
      "stun_to_punch_ms=\\d+\npunch_start_ts=\\d+\\.\\d{3}\n");
  EXPECT_TRUE(std::regex_match(report, report_re)) << report;
  std::string punch = read_text(target_tmp / "drovane_punch.txt");
  EXPECT_TRUE(std::regex_search(
      punch, std::regex("\\[match\\] build=v1\\.0\\.2 \\(2026-11-30 12:58:37 UTC\\) key=482913 role=Client "
                        "self_remote=true 내공인=127\\.0\\.0\\.1:\\d+ 내로컬=127\\.0\\.0\\.1:\\d+ "
                        "상대공인=127\\.0\\.0\\.1:\\d+ 상대로컬=127\\.0\\.0\\.1:\\d+ stun→punch=\\d+ms \\(try 1\\)\n"
                        " \\[fire\\] 즉시발사 stun→fire=\\d+ms\n\n===== \\[punch\\] 새 시도 t=")))
      << punch;
  // The punch log shows a local-only punch with an 8 s time-out, confirmed in both directions.
  EXPECT_NE(punch.find(" local_only=true timeout=8s targets=["), std::string::npos) << punch;
  EXPECT_NE(punch.find("[punch] ✅ 양방향 확정"), std::string::npos) << punch;
  // Our own address was what STUN saw.
  std::smatch m;
  // On loopback STUN sees the socket's own address, so my_public equals my_local.
  ASSERT_TRUE(std::regex_search(report, m, std::regex("my_public=(\\S+)\nmy_local=(\\S+)\n")));
  EXPECT_EQ(m[1], m[2]);

  exchange(std::move(*path), *agent);
}

// The agent never punches, so the target's punch runs out and both sides fall back to the gate's
// relay.
TEST_F(GateRig, RelayWhenTheAgentDoesNotPunch) {
  auto agent = start_agent({"--no-punch"});
  ASSERT_TRUE(agent->started());
  auto path = establish(/*self_remote=*/false);
  ASSERT_TRUE(path.has_value()) << fmt_core_error(path.error());
  EXPECT_EQ(path->path, "relay");
  EXPECT_TRUE(path->relayed);
  // Over the relay, the peer address is on loopback, where the test gate's relay listens.
  EXPECT_EQ(path->peer_addr.address().to_string(), "127.0.0.1");
  auto line = agent->wait_for_line("PATH ", 30s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("path=relay relayed=true"), std::string::npos) << *line;

  auto msgs = target_messages(agent_public(*agent));
  ASSERT_GE(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].value("type", ""), "join");  // no target_ready without self-remote

  std::string report = read_text(target_tmp / "drovane_path.txt");
  // The `$` requires the relay fallback line with its cause to end the report.
  EXPECT_TRUE(std::regex_search(
      report, std::regex("punch_start_ts=\\d+\\.\\d{3}\nRELAY 폴백 → 원인: hole punch failed: no response after \\d+ "
                         "attempts to \\[127\\.0\\.0\\.1:\\d+\\]\n$")))
      << report;
  std::string punch = read_text(target_tmp / "drovane_punch.txt");
  EXPECT_NE(punch.find("self_remote=false"), std::string::npos) << punch;
  EXPECT_NE(punch.find("[punch] ❌ 무응답 데드라인 attempts="), std::string::npos) << punch;

  // The same 1000-message exchange now runs over the relayed path.
  exchange(std::move(*path), *agent);
}
