// Many session starts in a row on the worker's real runtime (two threads, each
// task on its own strand) against the test gate. During every peer wait the
// gate pings, waits for the pong and answers the join at once: the pong, the
// ping frame and the peer message then meet in the connection's reader while
// the task answers the ping, which is where a runtime without strands lost
// the peer message for good. Every start must reach its outcome: Connected
// through an agent in this process, or, for a key whose peer message carries
// a malformed psk, the Crypto error.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/core/errors.h"
#include "drovane/core/native_path.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/transport/noise.h"
#include "session_parts/shared_state.h"
#include "worker/session_worker.h"

using namespace drovane::target;
using drovane::testing::TestGateProcess;
namespace asio = boost::asio;
namespace core = drovane::core;
namespace transport = drovane::transport;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStarts = 200;
// Every fifth start's key gets a peer message with a malformed psk.
constexpr int kBadPskEvery = 5;
const std::string kGoodKey = "482913";
const std::string kBadPskKey = "517204";
const std::string kPskHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// 64 characters, but "zz" is no hexadecimal pair.
const std::string kBadPskHex = "zz0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kCryptoText = "crypto: 서버가 세션 PSK를 안 줌(구버전 relay?) — NNpsk0 핸드셰이크 불가";

const fs::path g_tmp = [] {
  fs::path dir = TestGateProcess::make_work_dir();
  setenv("TMPDIR", dir.c_str(), 1);  // the punch and path files of 200 tries
  return dir;
}();

core::SessionPsk psk_of(const std::string& hex) { return *core::decode_session_psk(hex); }

// The agent's side of every session, in this process on a runtime of its own:
// it waits for the punch of a new target, punches back, verifies and runs the
// Noise handshake as initiator, then waits for the next target on the same
// socket (the gate's scripted peer message always names it).
class Agent {
 public:
  Agent() : sock_(asio::make_strand(io_), transport::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    addr_ = sock_.local_endpoint();
  }
  void start() {
    asio::co_spawn(sock_.get_executor(), serve(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Agent() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::string addr_text() const { return transport::format_addr(addr_); }
  int established() const { return established_; }

 private:
  asio::awaitable<void> serve() {
    std::array<uint8_t, 2048> buf;
    const core::SessionPsk psk = psk_of(kPskHex);
    while (!stop_) {
      auto r = co_await transport::recv_from_until(sock_, buf, Clock::now() + 200ms);
      if (r.timed_out || r.ec) continue;
      std::string_view d(reinterpret_cast<const char*>(buf.data()), r.size);
      if (!d.starts_with(transport::kPunchMarker)) continue;
      transport::PunchLog quiet = [](std::string_view) {};
      auto punched = co_await transport::run_punch_attempt(8s, sock_, r.from, r.from, true, std::move(quiet));
      if (!punched) continue;
      auto hs = transport::build_noise_initiator(psk.bytes);
      if (!hs) continue;
      auto msg1 = transport::noise_write_handshake(*hs);
      if (!msg1) continue;
      auto dg = core::build_direct_handshake(*msg1);
      transport::send_datagram(sock_, dg, punched->addr);
      std::optional<core::HandshakeResend> resend(core::HandshakeResend{dg, punched->addr});
      auto msg2 = co_await core::recv_direct_handshake(sock_, std::move(resend), punched->addr);
      if (!msg2) continue;
      if (!transport::noise_read_handshake(*hs, *msg2)) continue;
      if (transport::noise_into_transport(std::move(*hs))) ++established_;
    }
  }

  asio::io_context io_;
  transport::udp::socket sock_;
  transport::udp::endpoint addr_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> established_{0};
};

json peer_message(const std::string& agent, const std::string& psk) {
  return {
      {"type", "peer"}, {"candidates", {{"public_addr", agent}, {"local_addr", agent}}}, {"psk", psk}, {"resume", ""}};
}

// On every join: ping, wait for the pong, and send the peer message at once.
json join_rule(json match, json peer) {
  return {{"match", std::move(match)},
          {"actions", json::array({{{"ping", "peer-wait"}, {"await_pong", true}}, {{"send", std::move(peer)}}})}};
}

struct Outcome {
  std::string text;        // "Connected(...)" or "Failed(...)"
  Clock::time_point when;  // when the worker reported it
};

std::string describe(const GuiEvent& ev) {
  if (auto* c = std::get_if<gui_event::Connected>(&ev)) return "Connected(" + c->path + "," + c->peer + ")";
  if (auto* f = std::get_if<gui_event::Failed>(&ev)) return "Failed(" + f->message + ")";
  return "Status(" + std::get<gui_event::Status>(ev).text + ")";
}

}  // namespace

TEST(WorkerStress, EveryStartReachesItsOutcomeWithAPingInEveryPeerWait) {
  Agent agent;
  TestGateProcess::Options o;
  o.port = 9443;
  o.extra_args = {"--stun-port", "9444"};
  o.script = {{"rules",
               {{{"match", {{"type", "lookup_key_gate"}}},
                 {"actions", {{{"send", {{"type", "key_gate"}, {"server", "127.0.0.1"}}}}}}},
                join_rule({{"type", "join"}, {"key", kBadPskKey}}, peer_message(agent.addr_text(), kBadPskHex)),
                join_rule({{"type", "join"}}, peer_message(agent.addr_text(), kPskHex))}}};
  TestGateProcess gate(o);
  setenv("DROVANE_GATE_CA", gate.ca_pem().c_str(), 1);
  agent.start();  // no thread runs before the environment is set

  std::vector<Outcome> outcomes;
  int connected = 0, crypto = 0;
  for (int i = 0; i < kStarts; ++i) {
    const bool bad_psk = i % kBadPskEvery == kBadPskEvery - 1;
    SessionParams p;
    p.server = "127.0.0.1";
    p.key = bad_psk ? kBadPskKey : kGoodKey;
    p.chat_inbox = std::make_shared<ChatInbox>();
    p.agent_info = std::make_shared<AgentInfo>();
    p.signal_port = 9443;
    p.stun_port = 9444;
    p.self_remote = i % 2 == 1;  // half the starts skip the lookup and send target_ready
    auto events = std::make_shared<GuiEventChannel>();
    SessionWorkerHooks hooks;  // the real runtime: two threads
    ASSERT_EQ(hooks.runtime_threads, 2u);
    hooks.run_native_session = [](core::EstablishedPath path, SessionParams, const GuiEventSender& ev) {
      send_gui_event(ev, gui_event::Connected{std::string(path.path), transport::format_addr(path.peer_addr)});
    };
    std::thread worker(
        [p = std::move(p), events, hooks]() mutable { run_session_worker(std::move(p), events, hooks); });

    // A start that hangs is the fault under test: after a generous deadline
    // the test stops the whole process rather than wait on it for ever.
    std::optional<Outcome> outcome;
    const auto give_up = Clock::now() + 60s;
    while (!outcome) {
      GuiEvent ev;
      auto st = events->recv_until(give_up, ev);
      if (st != drovane::base::RecvStatus::Ok) break;
      if (std::holds_alternative<gui_event::Status>(ev)) continue;
      outcome = Outcome{describe(ev), Clock::now()};
    }
    if (!outcome) {
      ADD_FAILURE() << "start " << i << " hung (no outcome within 60 s)";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    worker.join();
    SCOPED_TRACE("start " + std::to_string(i));
    if (bad_psk) {
      EXPECT_EQ(outcome->text, "Failed(연결 실패: " + kCryptoText + ")");
      crypto += outcome->text.find("crypto: ") != std::string::npos;
    } else {
      EXPECT_TRUE(outcome->text.starts_with("Connected(local," + agent.addr_text() + ")")) << outcome->text;
      connected += outcome->text.starts_with("Connected(");
    }
    outcomes.push_back(std::move(*outcome));
  }
  EXPECT_EQ(connected, kStarts - kStarts / kBadPskEvery);
  EXPECT_EQ(crypto, kStarts / kBadPskEvery);
  EXPECT_EQ(agent.established(), connected);

  // What the gate did in each peer wait, in order: the ping, its pong, the
  // peer message right after it. The outcome came within a second of that.
  std::vector<double> pong_to_peer_ms;
  std::vector<double> peer_to_outcome_ms;
  std::map<int, double> pong_at;
  std::vector<double> peer_sent_at;
  for (const auto& e : gate.events()) {
    const std::string ev = e.value("ev", "");
    if (ev == "got_pong") pong_at[e.at("conn").get<int>()] = e.at("t").get<double>();
    if (ev != "sent") continue;
    auto m = json::parse(e.at("text").get<std::string>(), nullptr, false);
    if (!m.is_object() || m.value("type", "") != "peer") continue;
    const int conn = e.at("conn").get<int>();
    ASSERT_TRUE(pong_at.contains(conn)) << "peer message without a pong before it on connection " << conn;
    pong_to_peer_ms.push_back((e.at("t").get<double>() - pong_at[conn]) * 1000);
    peer_sent_at.push_back(e.at("t").get<double>());
  }
  ASSERT_EQ(peer_sent_at.size(), static_cast<size_t>(kStarts));
  EXPECT_EQ(gate.events("pong").size(), static_cast<size_t>(kStarts));  // one pong per ping
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer every thread runs several times slower, the agent's
  // too; a start that hangs would still take the whole peer wait (120 s).
  constexpr double kOutcomeBoundMs = 5000;
#else
  constexpr double kOutcomeBoundMs = 1000;
#endif
  for (int i = 0; i < kStarts; ++i) {
    const double outcome_s = std::chrono::duration<double>(outcomes[i].when.time_since_epoch()).count();
    peer_to_outcome_ms.push_back((outcome_s - peer_sent_at[i]) * 1000);
    EXPECT_LT(peer_to_outcome_ms.back(), kOutcomeBoundMs) << "start " << i << ": " << outcomes[i].text;
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  // The gate answers on the heels of the pong (it is what makes the race).
  EXPECT_LT(median(pong_to_peer_ms), 5.0);
  std::printf("pong→peer median %.3f ms max %.3f ms; peer→outcome median %.1f ms max %.1f ms\n",
              median(pong_to_peer_ms), *std::max_element(pong_to_peer_ms.begin(), pong_to_peer_ms.end()),
              median(peer_to_outcome_ms), *std::max_element(peer_to_outcome_ms.begin(), peer_to_outcome_ms.end()));
}
