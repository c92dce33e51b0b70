// The session worker against the test gate (websocket, STUN and relay on their
// fixed ports, in a network namespace of its own) and the test agent: the
// GuiEvent sequence of each outcome, the gate choice after the lookup, the
// browser-agent switch and the log lines. The session itself is replaced by a
// recorder once the path is up (the whole session runs in the end-to-end test).
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/testing/peer_process.h"
#include "drovane/testing/test_gate_process.h"
#include "log/app_log.h"
#include "session_parts/shared_state.h"
#include "worker/session_worker.h"

using namespace drovane::target;
using drovane::testing::PeerProcess;
using drovane::testing::TestGateProcess;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The app debug log of this process goes to a private folder, switched on
// before anything logs.
const fs::path g_tmp = [] {
  fs::path dir = TestGateProcess::make_work_dir();
  setenv("TMPDIR", dir.c_str(), 1);
  std::ofstream(dir / kDebugMarkerFile) << "";
  return dir;
}();

std::string debug_log_text() {
  std::ifstream f(g_tmp / kDebugLogFile);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string describe(const GuiEvent& ev) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, gui_event::Status>)
          return "Status(" + e.text + ")";
        else if constexpr (std::is_same_v<T, gui_event::Connected>)
          return "Connected(" + e.path + "," + e.peer + ")";
        else
          return "Failed(" + e.message + ")";
      },
      ev);
}

const std::string kKey = "482913";
const std::string kUnknownKeyMessage =
    "상담원 번호를 찾을 수 없습니다. 번호를 다시 확인하거나 상담원에게 새 번호를 받아 주세요.";

json answer(const std::string& type, json reply) {
  return {{"match", {{"type", type}}}, {"actions", json::array({{{"send", reply}}})}};
}

struct WorkerRig : ::testing::Test {
  std::unique_ptr<TestGateProcess> gate;
  fs::path agent_tmp = TestGateProcess::make_work_dir();
  std::optional<drovane::core::EstablishedPath> established;

  void start_gate(json script) {
    TestGateProcess::Options o;
    o.port = 9443;
    o.script = std::move(script);
    o.extra_args = {"--stun-port", "9444", "--relay-port", "9445"};
    gate = std::make_unique<TestGateProcess>(o);
    setenv("DROVANE_GATE_CA", gate->ca_pem().c_str(), 1);
  }
  void TearDown() override {
    gate.reset();
    fs::remove_all(agent_tmp);
  }

  // Runs the worker to its end (failure, or the recorder after the path) and
  // gives every event it sent.
  std::vector<std::string> run_worker(std::string server, bool self_remote = false, uint16_t signal_port = 9443) {
    SessionParams p;
    p.server = std::move(server);
    p.key = kKey;
    p.chat_inbox = std::make_shared<ChatInbox>();
    p.agent_info = std::make_shared<AgentInfo>();
    p.signal_port = signal_port;
    p.stun_port = 9444;
    p.self_remote = self_remote;
    auto events = std::make_shared<GuiEventChannel>();
    SessionWorkerHooks hooks;
    hooks.run_native_session = [this](drovane::core::EstablishedPath path, SessionParams, const GuiEventSender& ev) {
      // What the real session does first, then stop here.
      send_gui_event(ev, gui_event::Connected{std::string(path.path), drovane::transport::format_addr(path.peer_addr)});
      established = std::move(path);
    };
    run_session_worker(std::move(p), events, hooks);
    std::vector<std::string> out;
    while (auto ev = events->try_recv()) out.push_back(describe(*ev));
    return out;
  }

  std::unique_ptr<PeerProcess> start_agent(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {std::string(DROVANE_BINARY_DIR) + "/tests/peers/agent/drovane-test-agent",
                                     "--gate",
                                     "127.0.0.1:9443",
                                     "--key",
                                     kKey,
                                     "--hold",
                                     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(
        args, std::vector<std::string>{"DROVANE_GATE_CA=" + gate->ca_pem(), "TMPDIR=" + agent_tmp.string()});
  }

  std::vector<std::string> received_types() const {
    std::vector<std::string> t;
    for (auto& m : gate->received_messages()) t.push_back(m.value("type", ""));
    return t;
  }
};

}  // namespace

TEST_F(WorkerRig, UnknownKeyFailsWithTheUsersMessage) {
  start_gate({{"rules",
               {answer("lookup_key_gate", {{"type", "key_gate"}, {"server", "127.0.0.1"}}),
                answer("join", {{"type", "error"}, {"reason", "unknown_or_closed_key"}})}}});
  auto events = run_worker("127.0.0.1");
  EXPECT_EQ(events, (std::vector<std::string>{"Status(서버에 연결 중...)", "Failed(" + kUnknownKeyMessage + ")"}));
  EXPECT_EQ(received_types(), (std::vector<std::string>{"lookup_key_gate", "join"}));
  const auto log = debug_log_text();
  EXPECT_NE(log.find("[main] 연결 실패: rejected: unknown_or_closed_key"), std::string::npos) << log;
  // Same gate named as asked: no line about a change.
  EXPECT_EQ(log.find("키 게이트 조회: 127.0.0.1"), std::string::npos) << log;
}

TEST_F(WorkerRig, LookupNamingAnotherGateMovesTheSession) {
  start_gate({{"rules",
               {answer("lookup_key_gate", {{"type", "key_gate"}, {"server", "localhost"}}),
                answer("join", {{"type", "error"}, {"reason", "unknown_or_closed_key"}})}}});
  auto events = run_worker("127.0.0.1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "Failed(" + kUnknownKeyMessage + ")");
  EXPECT_NE(debug_log_text().find("[main] 키 게이트 조회: 127.0.0.1 → localhost"), std::string::npos);
  // The join went to the named gate (the same process, reached by its name).
  std::vector<std::string> hosts;
  for (auto& e : gate->events("handshake"))
    for (auto& h : e.at("headers"))
      if (h.at(0).get<std::string>() == "Host") hosts.push_back(h.at(1).get<std::string>());
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1:9443", "localhost:9443"}));
  EXPECT_EQ(received_types(), (std::vector<std::string>{"lookup_key_gate", "join"}));
}

TEST_F(WorkerRig, UnreachableLookupFallsBackToTheGivenHost) {
  // Nothing listens on the signalling port: the lookup fails, the worker
  // goes on with the given host, and the path fails there too.
  start_gate(json::object());
  auto events = run_worker("127.0.0.1", false, 9442);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "Status(서버에 연결 중...)");
  EXPECT_TRUE(events[1].starts_with("Failed(연결 실패: ")) << events[1];
  const auto log = debug_log_text();
  EXPECT_NE(log.find("[main] 키 게이트 조회 실패("), std::string::npos);
  EXPECT_NE(log.find(") → 입력 server 폴백"), std::string::npos);
}

TEST_F(WorkerRig, SelfRemoteSkipsTheLookup) {
  start_gate({{"rules", {answer("join", {{"type", "error"}, {"reason", "session_ended"}})}}});
  auto events = run_worker("127.0.0.1", /*self_remote=*/true);
  EXPECT_EQ(events,
            (std::vector<std::string>{"Status(서버에 연결 중...)",
                                      "Failed(상담원이 연결 대기를 끝냈습니다. 상담원에게 새 번호를 받아 주세요.)"}));
  for (auto& t : received_types()) EXPECT_NE(t, "lookup_key_gate");
}

TEST_F(WorkerRig, BrowserAgentKeySwitchesToTheBrowserRoad) {
  // The browser road joins the key on the gate, which refuses it there too:
  // the signalling's error reaches the window as the user's message.
  start_gate({{"rules",
               {answer("lookup_key_gate", {{"type", "key_gate"}, {"server", "127.0.0.1"}}),
                answer("join", {{"type", "error"}, {"reason", "use_webrtc"}}),
                answer("webrtc_join", {{"type", "error"}, {"reason", "unknown_or_closed_key"}})}}});
  auto events = run_worker("127.0.0.1");
  ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "Status(서버에 연결 중...)");
  EXPECT_EQ(events[1], "Status(상담원 브라우저에 연결 중...)");
  EXPECT_EQ(events[2], "Status(상담원의 연결을 기다리는 중...)");
  EXPECT_EQ(events[3],
            "Failed(상담원 번호를 찾을 수 없습니다. 번호를 다시 확인하거나 상담원에게 새 번호를 받아 주세요.)");
  const auto log = debug_log_text();
  EXPECT_NE(log.find("[main] 브라우저 상담원 번호 → WebRTC 경로로 전환"), std::string::npos);
  EXPECT_NE(log.find("[main] WebRTC 경로(브라우저 상담원) — 시그널링 시작"), std::string::npos);
  EXPECT_NE(log.find("[main] (session_unix)시그널링 실패: rejected: unknown_or_closed_key"), std::string::npos) << log;
  EXPECT_NE(log.find("[main] WebRTC 연결 실패: rejected: unknown_or_closed_key"), std::string::npos) << log;
  const auto types = received_types();
  EXPECT_NE(std::ranges::find(types, "webrtc_join"), types.end()) << ::testing::PrintToString(types);
}

TEST_F(WorkerRig, EstablishedPathIsReportedAsConnected) {
  struct Case {
    std::vector<std::string> agent_args;
    std::string path;
    bool relayed;
  } cases[] = {{{}, "local", false}, {{"--no-punch"}, "relay", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    start_gate({{"rules", {answer("lookup_key_gate", {{"type", "key_gate"}, {"server", "127.0.0.1"}})}},
                {"rendezvous", {{"resume", "r"}}}});
    auto agent = start_agent(c.agent_args);
    ASSERT_TRUE(agent->started());
    established.reset();
    auto events = run_worker("127.0.0.1");
    ASSERT_TRUE(established.has_value()) << ::testing::PrintToString(events);
    EXPECT_EQ(established->relayed, c.relayed);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "Status(서버에 연결 중...)");
    EXPECT_EQ(events[1], "Connected(" + c.path + "," + drovane::transport::format_addr(established->peer_addr) + ")");
    EXPECT_TRUE(events[1].find(",127.0.0.1:") != std::string::npos) << events[1];
    EXPECT_TRUE(agent->wait_for_line("PATH ", 60s));
    established.reset();
    agent->wait_exit(30s);
    gate.reset();
  }
}
