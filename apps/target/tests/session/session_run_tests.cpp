// Whole sessions in this process, on either road, against the test peers: the
// native road from the session worker through the test gate to the test
// agent, the browser road through the gate to the test offerer program. The
// desktop is the fake one, whose capture the test feeds. Each session is
// stopped and torn down; afterwards no thread it started is left (the
// sanitizer builds check that nothing leaked).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/platform/fake/desktop.h"
#include "drovane/testing/multi_thread_runtime.h"
#include "drovane/testing/peer_process.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/wait.h"
#include "drovane/webrtc/peer.h"
#include "native/native_session.h"
#include "session_parts/shared_state.h"
#include "session_test_util.h"
#include "webrtc/webrtc_session.h"
#include "worker/session_worker.h"

using namespace drovane;
using namespace drovane::target;
using namespace drovane::target::testing;
using drovane::testing::PeerProcess;
using drovane::testing::TestGateProcess;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "482913";
constexpr platform::DisplayId kDisplay = 7;

// The debug log is decided at its first use: switched on for the whole binary.
const auto* const g_logs = new DebugLogDir();

std::map<std::string, int> thread_names() {
  std::map<std::string, int> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    ++names[name];
  }
  return names;
}

// GStreamer's own threads that outlive every connection: its system clock,
// the default main context's thread the WebRTC wrapper starts once for the
// process, and the ICE agent thread of webrtcbin, which GStreamer 1.22 keeps
// after the pipeline was stopped and every reference of ours let go.
bool gstreamer_own(const std::string& name) {
  return name == "GstSystemClock" || name == "glib-main" || (name.starts_with("webrtcbin") && name.ends_with(":ice"));
}

// The threads now that are not GStreamer's own.
size_t session_thread_count() {
  size_t n = 0;
  for (const auto& [name, count] : thread_names())
    if (!gstreamer_own(name)) n += static_cast<size_t>(count);
  return n;
}

// The count before a session. ThreadSanitizer starts a helper thread of its
// own with the process's first new thread: one started and joined here
// brings it up first.
size_t threads_before() {
  std::thread([] {}).join();
  return session_thread_count();
}

// Threads that end on their own a moment after their owner let go (the input
// thread, the encoder's) are given the time to go.
bool threads_back_to(size_t count, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (session_thread_count() > count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return session_thread_count() <= count;
}

std::string describe_threads() {
  std::string out;
  for (const auto& [name, count] : thread_names()) out += name + "×" + std::to_string(count) + " ";
  return out;
}

// The fake screen: one display whose capture the test keeps fed with
// pictures while a session runs.
struct FedDesktop {
  platform::fake::FakeDesktop fake;
  std::atomic<bool> feeding{true};
  std::thread feeder;

  FedDesktop() {
    fake.capture->set_displays({{kDisplay, 320, 240}});
    fake.capture->set_main_display(kDisplay);
    fake.environment = {{"HOME", g_logs->dir().string()}};
    feeder = std::thread([this] {
      for (uint32_t i = 0; feeding.load(); ++i) {
        fake.capture->push_solid_frame(320, 240, (i / 10) % 2 ? 0xff2040c0u : 0xffc04020u);
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  ~FedDesktop() { stop(); }
  void stop() {
    feeding.store(false);
    if (feeder.joinable()) feeder.join();
  }
};

// What a session is handed by the window.
struct Window {
  ChatOutboxSender chat_tx;
  std::shared_ptr<ChatInbox> inbox = std::make_shared<ChatInbox>();
  SessionParams params;  // moved into the session
  std::atomic<int> dead{0};

  explicit Window(const FedDesktop& desktop, std::string server) {
    auto [tx, rx] = make_chat_outbox();
    chat_tx = std::move(tx);
    params.chat_outbox = std::move(rx);
    params.server = std::move(server);
    params.key = kKey;
    params.chat_inbox = inbox;
    params.agent_info = std::make_shared<AgentInfo>();
    params.stun_port = 9444;
    params.desktop = desktop.fake.desktop();
  }
  bool wait_chat(const std::string& line, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& l : inbox->drain())
        if (l == line) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// Stops the session and waits for the thread that runs it.
struct StopAndJoin {
  std::stop_source& stop;
  std::thread& thread;
  ~StopAndJoin() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
};

json answer(const std::string& type, json reply) {
  return {{"match", {{"type", type}}}, {"actions", json::array({{{"send", reply}}})}};
}

}  // namespace

TEST(WholeSession, NativeRoadRunsAndTearsDownWithNoThreadLeft) {
  const size_t before = threads_before();
  {
    TestGateProcess::Options o;
    o.port = 9443;
    o.script = {{"rules", {answer("lookup_key_gate", {{"type", "key_gate"}, {"server", "127.0.0.1"}})}},
                {"rendezvous", {{"resume", "r"}}}};
    o.extra_args = {"--stun-port", "9444", "--relay-port", "9445"};
    TestGateProcess gate(o);
    setenv("DROVANE_GATE_CA", gate.ca_pem().c_str(), 1);
    const fs::path agent_tmp = TestGateProcess::make_work_dir();
    PeerProcess agent({DROVANE_BINARY_DIR "/tests/peers/agent/drovane-test-agent", "--gate", "127.0.0.1:9443", "--key",
                       kKey, "--frames", "3", "--chat", "안녕하세요", "--expect-chat", "고객입니다", "--list-dir",
                       g_logs->dir().string(), "--clip-send", "agent clip", "--hold", "60"},
                      {"DROVANE_GATE_CA=" + gate.ca_pem(), "TMPDIR=" + agent_tmp.string()});
    ASSERT_TRUE(agent.started());

    FedDesktop desktop;
    Window window(desktop, "127.0.0.1");
    std::stop_source stop;
    SessionWorkerHooks hooks;
    hooks.run_native_session = [&](core::EstablishedPath path, SessionParams params, const GuiEventSender& events) {
      run_native_session(std::move(path), std::move(params), events,
                         SessionEnding{stop.get_token(), [&window] { ++window.dead; }});
    };
    auto events = std::make_shared<GuiEventChannel>();
    std::thread worker([&] { run_session_worker(std::move(window.params), events, hooks); });
    // However the test leaves (a failed ASSERT returns early).
    const StopAndJoin joiner{stop, worker};

    // The agent's side of a running session: pictures, chat both ways, a
    // folder listing and clipboard text.
    EXPECT_TRUE(agent.wait_for_line("VIDEO-DONE", 120s));
    EXPECT_TRUE(agent.wait_for_line("CHAT-ACK 1", 60s));
    EXPECT_TRUE(window.wait_chat("안녕하세요"));
    window.chat_tx.send("고객입니다");
    EXPECT_TRUE(agent.wait_for_line("LIST ", 60s));
    EXPECT_TRUE(agent.wait_for_line("DONE", 60s)) << (agent.lines().empty() ? "" : agent.lines().back());
    EXPECT_TRUE(
        drovane::testing::wait_until([&] { return desktop.fake.pasteboard->current_text() == "agent clip"; }, 30s));
    EXPECT_EQ(window.dead.load(), 0);

    // The agent's first control message was the opening one.
    bool opening = false;
    for (const auto& l : agent.lines()) opening = opening || l.starts_with("CONTROL opcode=17");
    EXPECT_TRUE(opening);

    stop.request_stop();
    worker.join();
    desktop.stop();
    agent.stop();
    fs::remove_all(agent_tmp);
  }
  EXPECT_TRUE(threads_back_to(before)) << before << " before, now: " << describe_threads();
}

TEST(WholeSession, BrowserRoadRunsAndTearsDownWithNoThreadLeft) {
  const size_t before = threads_before();
  {
    TestGateProcess::Options o;
    o.script = json::object();
    o.extra_args = {"--browser-signalling"};
    TestGateProcess gate(o);
    setenv("DROVANE_GATE_CA", gate.ca_pem().c_str(), 1);
    PeerProcess agent({DROVANE_BINARY_DIR "/tests/peers/webrtc_agent/drovane-webrtc-test-agent", "--gate",
                       "wss://127.0.0.1:" + std::to_string(gate.port()), "--key", kKey, "--frames", "20", "--chat",
                       "안녕하세요", "--hold-ms", "60000"});
    ASSERT_TRUE(agent.started());

    FedDesktop desktop;
    Window window(desktop, "127.0.0.1");
    window.params.inject = false;
    std::stop_source stop;
    drovane::testing::MultiThreadRuntime rt(2);
    WebRtcSessionInputs in;
    in.signal_url = "wss://127.0.0.1:" + std::to_string(gate.port());
    in.params = std::move(window.params);
    in.events = std::make_shared<GuiEventChannel>();
    std::optional<StartError> error;
    std::thread road([&] {
      error = run_webrtc_session(std::move(in), rt.executor(),
                                 SessionEnding{stop.get_token(), [&window] { ++window.dead; }});
    });
    const StopAndJoin joiner{stop, road};

    EXPECT_TRUE(agent.wait_for_line("connected", 180s));
    EXPECT_TRUE(agent.wait_for_line("frames ", 120s)) << (agent.lines().empty() ? "" : agent.lines().back());
    EXPECT_TRUE(window.wait_chat("안녕하세요"));
    window.chat_tx.send("고객입니다");
    EXPECT_TRUE(agent.wait_for_line("message chat 고객입니다", 60s));
    EXPECT_EQ(window.dead.load(), 0);

    stop.request_stop();
    road.join();
    EXPECT_FALSE(error) << error->text;
    desktop.stop();
    agent.stop();
    gate.stop();
    EXPECT_TRUE(webrtc::wait_for_closed_pipelines(30s));
    rt.shutdown();
  }
  EXPECT_TRUE(threads_back_to(before)) << before << " before, now: " << describe_threads();
}
