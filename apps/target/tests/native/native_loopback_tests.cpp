// A native session over real UDP on loopback: the target app's side (sink,
// receive loop, chat sender) and an agent side, each with its own kcp-driver
// thread, talk through a lossy proxy that drops, holds back and duplicates
// datagrams on a fixed schedule.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/base/socket.h"
#include "drovane/filexfer/transfer.h"
#include "drovane/protocol/chat.h"
#include "drovane/protocol/control.h"
#include "drovane/protocol/file_msg.h"
#include "drovane/testing/noise_pair.h"
#include "drovane/testpeers/lossy_proxy.h"
#include "files/file_service.h"
#include "lifecycle/exit_routines.h"
#include "native/native_data_sink.h"
#include "native/native_receive.h"
#include "session/session.h"
#include "session_parts/chat_lines.h"
#include "session_test_util.h"

using namespace drovane;
using namespace drovane::target;
using namespace drovane::target::testing;
using drovane::testing::make_noise_pair;
using drovane::testing::NoisePair;
using namespace drovane::protocol;
using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;

namespace {

int bound_udp_socket(udp::endpoint& local) {
  int fd = drovane::base::open_datagram_socket(AF_INET);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  local = udp::endpoint(boost::asio::ip::address_v4::loopback(), ntohs(a.sin_port));
  return fd;
}

// One side's secure stream on its own socket, at a 20 ms pace.
struct Driver {
  int fd = -1;
  std::shared_ptr<transport::SecureStream> stream;

  void start(udp::endpoint peer, std::shared_ptr<transport::NoiseChannel> noise) {
    transport::SecureStreamOptions options;
    options.pace = std::chrono::milliseconds(20);
    auto s = transport::SecureStream::start(fd, peer, std::move(noise), std::move(options));
    if (!s) throw std::runtime_error(s.error());
    stream = std::move(*s);
  }
  void halt() {
    if (stream) stream->close();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Received {
  uint8_t channel;
  Bytes message;
};

// Both ends of one session. The target side is the road's sink and receive
// loop under a Session, as the native road makes it (without the workers and
// the capture loop, which the tests replace or leave out); the agent side is
// a bare peer.
struct LoopbackSession {
  NoisePair noise = make_noise_pair();
  Driver target, agent;
  std::unique_ptr<testpeers::LossyUdpProxy> proxy;
  std::shared_ptr<NativeDataSink> sink;
  std::shared_ptr<ChatInbox> inbox = std::make_shared<ChatInbox>();
  std::shared_ptr<AgentInfo> agent_info = std::make_shared<AgentInfo>();
  std::unique_ptr<Session> session;
  // What reaches the file channel, in place of the session's file service.
  std::function<void(std::span<const uint8_t>)> route_file = [this](std::span<const uint8_t> m) {
    std::lock_guard lk(routed_mu);
    file_messages.emplace_back(m.begin(), m.end());
  };
  std::mutex routed_mu;
  std::vector<Bytes> file_messages;

  LoopbackSession() {
    udp::endpoint target_addr, agent_addr;
    target.fd = bound_udp_socket(target_addr);
    agent.fd = bound_udp_socket(agent_addr);
    testpeers::LossyProxyConfig cfg;
    cfg.seed = 4242;
    cfg.drop = 0.05;
    cfg.reorder = 0.05;
    cfg.duplicate = 0.02;
    auto p = testpeers::LossyUdpProxy::start(target_addr, cfg);
    if (!p) throw std::runtime_error(p.error());
    proxy = std::move(*p);
    // On a real path the agent speaks first (handshake message 1); here one
    // plain datagram teaches the proxy where the agent is. The target's KCP
    // ignores it as foreign input.
    const char hello[] = "hello";
    const auto client_side = proxy->client_side_addr();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (proxy->to_server_stats().forwarded + proxy->to_server_stats().dropped == 0 && Clock::now() < deadline) {
      ::sendto(agent.fd, hello, sizeof hello, 0, client_side.data(), client_side.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    agent.start(proxy->client_side_addr(), noise.agent);
    target.start(proxy->server_side_addr(), noise.target);

    sink = std::make_shared<NativeDataSink>(target.stream);
  }

  // The target's session: replies, the chat sender on `outbox` and the
  // receive loop; its silence and the agent's SessionEnd end the session
  // through `on_end`.
  void start_session(ChatOutboxReceiver outbox = {}, std::function<void()> on_end = {}) {
    SessionParams params;
    params.chat_outbox = std::move(outbox);
    params.chat_inbox = inbox;
    params.agent_info = agent_info;
    session = std::make_unique<Session>(std::move(params), /*plain_text_chat=*/false, std::move(on_end),
                                        SessionThreads::Joined);
    session->attach_road(RoadSinks{.data = sink});
    session->enable_replies();
    session->start_chat_sender();
    NativeReceiveInputs rx;
    rx.stream = target.stream;
    rx.route = [this](ChannelId channel, std::span<const uint8_t> m) {
      if (channel == ChannelId::File)
        route_file(m);
      else
        session->route(channel, m);
    };
    rx.on_silence = [this] { session->end_on_this_thread(); };
    session->start_thread("native-recv", [rx](std::stop_token stop) { native_receive_thread_entry(rx, stop); });
  }

  ~LoopbackSession() {
    session.reset();  // its threads end and are joined
    agent.halt();
    target.halt();
    if (proxy) proxy->stop();
  }

  void agent_send(uint8_t channel, const Bytes& message) { ASSERT_TRUE(agent.stream->send(channel, message)); }

  // The next message the agent receives on `channel` (others are skipped).
  std::optional<Bytes> agent_receive(uint8_t channel, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + limit;
    Bytes plain;
    for (;;) {
      const auto got = agent.stream->receive(deadline, plain);
      if (got == transport::ReceiveStatus::Timeout || got == transport::ReceiveStatus::Closed) return std::nullopt;
      if (got == transport::ReceiveStatus::Message && !plain.empty() && plain[0] == channel)
        return Bytes(plain.begin() + 1, plain.end());
    }
  }
};

template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(15)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

Bytes control(const ControlMsg& m) { return encode_control_message(m); }
Bytes chat(const ChatMsg& m) { return encode_chat_message(m); }

}  // namespace

TEST(NativeRoadLoopback, SessionTrafficCrossesALossyPath) {
  LoopbackSession s;
  auto [chat_tx, chat_rx] = make_chat_outbox();
  s.start_session(std::move(chat_rx));

  // The opening control message, as the native road sends it.
  s.session->send_opening_control_message();
  auto opening = s.agent_receive(3);
  ASSERT_TRUE(opening);
  EXPECT_EQ(*opening, B({0x11, 0x03}));

  // Customer to agent, with the agent's acknowledgement (dropped by us silently).
  chat_tx.send("안녕하세요, 화면이 멈췄어요");
  chat_tx.send("두 번째");
  auto line1 = s.agent_receive(4);
  auto line2 = s.agent_receive(4);
  ASSERT_TRUE(line1 && line2);
  EXPECT_EQ(decode_chat_message(*line1), (ChatMsg{ChatLine{1, "안녕하세요, 화면이 멈췄어요"}}));
  EXPECT_EQ(decode_chat_message(*line2), (ChatMsg{ChatLine{2, "두 번째"}}));
  s.agent_send(4, chat(ChatAck{1}));

  // Agent to customer: shown and acknowledged.
  s.agent_send(4, chat(ChatLine{77, "확인했습니다"}));
  auto ack = s.agent_receive(4);
  ASSERT_TRUE(ack);
  EXPECT_EQ(decode_chat_message(*ack), (ChatMsg{ChatAck{77}}));
  std::vector<std::string> shown;
  ASSERT_TRUE(wait_until([&] {
    for (auto& l : s.inbox->drain()) shown.push_back(l);
    return !shown.empty();
  }));
  EXPECT_EQ(shown, (std::vector<std::string>{"확인했습니다"}));

  // Control messages reach the session's state and the agent's identity.
  s.agent_send(3, control(SetFrameRate{24}));
  s.agent_send(3, control(RequestKeyFrame{}));
  s.agent_send(3, control(SetBitrate{1800000}));
  s.agent_send(3, control(AgentIdentity{3, "agent01", "김상담"}));
  auto& st = s.session->control();
  ASSERT_TRUE(wait_until([&] { return s.agent_info->snapshot().has_value(); }));
  EXPECT_EQ(st.frame_rate.load(), 24u);
  EXPECT_EQ(st.keyframe_request.exchange(0), 1);
  EXPECT_EQ(st.bitrate_request.exchange(0), 1800000u);
  EXPECT_EQ(*s.agent_info->snapshot(), (AgentIdentityRecord{"agent01", 3, "김상담"}));

  // ListDisplays is answered once the capture size is known.
  st.capture_size.store((1280u << 16) | 720u);
  s.agent_send(3, control(ListDisplays{}));
  auto list = s.agent_receive(3);
  ASSERT_TRUE(list);
  EXPECT_EQ(decode_control_message(*list), (ControlMsg{DisplayList{0, {{0, 1280, 720, 1}}}}));

  // A message bigger than one sealing chunk survives the lossy stream whole.
  Bytes big(150000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
  s.agent_send(5, big);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(s.routed_mu);
    return !s.file_messages.empty();
  }));
  {
    std::lock_guard lk(s.routed_mu);
    EXPECT_EQ(s.file_messages.front(), big);
  }
  EXPECT_GT(s.proxy->to_server_stats().dropped + s.proxy->to_client_stats().dropped, 0u);
}

namespace {
// The session's sink for the file service, held shut while the test wants the
// service to stand still (as behind a stalled disk): it hangs in its next answer.
class HeldSink final : public DataSink {
 public:
  explicit HeldSink(std::shared_ptr<DataSink> inner) : inner_(std::move(inner)) {}
  void send(protocol::ChannelId channel, std::span<const uint8_t> message) override {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !held_; });
    }
    inner_->send(channel, message);
  }
  void set_held(bool held) {
    {
      std::lock_guard lk(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<DataSink> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};
}  // namespace

TEST(NativeRoadLoopback, UploadThroughAFullFileQueueCompletesWhileChatFlows) {
  // The real receive loop routes to the real file service over a lossy path.
  // The service stands still while the agent sends an upload with 8 MiB in
  // flight: the file queue fills and refuses, the receive loop goes on (a chat
  // line is shown and acknowledged meanwhile), and once the service moves
  // again the agent's resends complete the file byte for byte.
  LoopbackSession s;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("drovane-loopback-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto held = std::make_shared<HeldSink>(s.sink);
  auto queues = make_file_service_queues(s.sink);
  // The thread holds only the receiving ends, so dropping the handle ends it.
  std::thread service([requests = queues.requests, acks = queues.acks, held] {
    file_service_loop(requests, acks, held, std::make_shared<RelayQuota>(false));
  });
  s.route_file = [handle = queues.handle](std::span<const uint8_t> m) { decode_file_request(handle, m); };
  s.start_session();
  struct Joiner {
    std::function<void()> f;
    ~Joiner() { f(); }
  } joiner{[&] {
    held->set_held(false);
    s.session.reset();
    s.route_file = nullptr;
    queues = {};  // the last senders go: the service ends
    if (service.joinable()) service.join();
    std::filesystem::remove_all(dir);
  }};

  constexpr size_t kChunk = 65536;
  constexpr uint32_t kCount = 160;  // 10 MiB
  Bytes content(kChunk * kCount);
  std::mt19937 rng(5);
  for (auto& b : content) b = static_cast<uint8_t>(rng());
  const auto target = dir / "uploaded.bin";
  using namespace drovane::protocol::file;
  auto file_send = [&](const FileMessage& m) { s.agent_send(5, encode_file_message(m)); };

  auto sender = filexfer::new_transfer_state(40, nullptr, kCount);
  for (uint32_t i = kCount; i-- > 0;)
    sender.prepared_chunks.push_back({i, Bytes(content.begin() + i * kChunk, content.begin() + (i + 1) * kChunk)});
  sender.window = 128;
  sender.resend_after = 100;  // rounds of about 10 ms
  std::optional<FileMessage> final_answer;
  // One round of the agent: sends what its window and its resends give while
  // its own stream is not backed up, then takes the target's answers.
  auto agent_round = [&](uint64_t round) {
    if (s.agent.stream->queued_bytes() < (1u << 20)) {
      auto batch = sender.fill_window(round);
      for (auto& c : sender.collect_resends(round)) batch.push_back(std::move(c));
      for (auto& c : batch) file_send({40, Chunk{c.index, std::move(c.data)}});
    }
    Bytes plain;
    const auto until = Clock::now() + std::chrono::milliseconds(10);
    for (transport::ReceiveStatus got;
         (got = s.agent.stream->receive(until, plain)) == transport::ReceiveStatus::Message ||
         got == transport::ReceiveStatus::Unopened;) {
      if (got != transport::ReceiveStatus::Message || plain.size() < 2 || plain[0] != 5) continue;
      auto m = decode_file_message(std::span<const uint8_t>(plain).subspan(1));
      ASSERT_TRUE(m);
      if (auto* ack = std::get_if<ChunkAck>(&m->body)) {
        sender.acknowledge(ack->index);
      } else {
        final_answer = *m;
      }
    }
  };

  held->set_held(true);
  file_send({40, UploadBegin{target.string(), content.size()}});
  uint64_t round = 0;
  size_t most = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(60);
       queues.requests->queued_bytes() + 2 * kChunk < kFileQueueChunkBytes && Clock::now() < until; ++round) {
    agent_round(round);
    most = std::max(most, queues.requests->queued_bytes());
  }
  ASSERT_GE(queues.requests->queued_bytes() + 2 * kChunk, kFileQueueChunkBytes) << "the file queue never filled";

  // The receive loop is not held up by the full queue: chat goes on.
  s.agent_send(4, chat(ChatLine{9, "파일 보내는 중"}));
  bool acked = false;
  std::vector<std::string> shown;
  for (const auto until = Clock::now() + std::chrono::seconds(30); !acked && Clock::now() < until;) {
    Bytes plain;
    if (s.agent.stream->receive(Clock::now() + std::chrono::milliseconds(10), plain) !=
        transport::ReceiveStatus::Message)
      continue;
    if (plain.size() > 1 && plain[0] == 4)
      acked = decode_chat_message(std::span<const uint8_t>(plain).subspan(1)) == ChatMsg{ChatAck{9}};
  }
  EXPECT_TRUE(acked);
  for (auto& l : s.inbox->drain()) shown.push_back(l);
  EXPECT_EQ(shown, std::vector<std::string>{"파일 보내는 중"});
  // More time for resends to meet the full queue.
  for (const auto until = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < until; ++round) {
    agent_round(round);
    most = std::max(most, queues.requests->queued_bytes());
  }
  EXPECT_LE(most, kFileQueueChunkBytes);

  held->set_held(false);
  for (const auto until = Clock::now() + std::chrono::seconds(120); !sender.is_complete() && Clock::now() < until;
       ++round)
    agent_round(round);
  ASSERT_TRUE(sender.is_complete());
  file_send({40, TransferEnd{}});
  for (const auto until = Clock::now() + std::chrono::seconds(30); !final_answer && Clock::now() < until; ++round)
    agent_round(round);
  ASSERT_TRUE(final_answer);
  EXPECT_TRUE(std::holds_alternative<Done>(final_answer->body)) << int(final_answer->tag());
  std::ifstream f(target, std::ios::binary);
  EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(f), {}) == content);
}

namespace {
// Runs in a child process: the real receive loop on its thread, and the
// agent's SessionEnd ends the process through end_session_and_exit.
[[noreturn]] void run_until_agent_session_end() {
  LoopbackSession s;
  s.start_session({}, [] { end_session_and_exit(); });
  s.session->send_opening_control_message();
  if (!s.agent_receive(3)) std::_Exit(3);
  s.agent_send(3, control(SessionEnd{}));
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::_Exit(9);
}
}  // namespace

TEST(NativeRoadLoopbackDeathTest, AgentSessionEndExitsWithCode0) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DebugLogDir logdir;
  EXPECT_EXIT(run_until_agent_session_end(), ::testing::ExitedWithCode(0), "");
  std::string log = logdir.log();
  EXPECT_NE(log.find("(session_unix)상담원 SessionEnd 수신 → 종료"), std::string::npos) << log;
  EXPECT_NE(log.find("세션 종료 → cleanup_service+exit"), std::string::npos) << log;
}
