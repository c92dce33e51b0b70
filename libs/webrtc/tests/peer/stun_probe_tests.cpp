// The STUN probe of a new connection with names that a slow name server
// answers: the lookups run off the probe's strand, which goes on serving, and
// each counts in its server's 500 ms. The program runs with a name server of
// its own (tests/tools/with-name-server 127.0.0.53), which this file plays.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "drovane/testing/debug_folder.h"
#include "drovane/testing/multi_thread_runtime.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/wait.h"
#include "drovane/webrtc/ice_config.h"

using namespace drovane;
using namespace drovane::webrtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new drovane::testing::DebugFolder);

// A DNS server on 127.0.0.53:53 (UDP) that knows a few names, each answered
// (A: 127.0.0.1; AAAA: none) after a delay of its own; other names do not
// exist.
class SlowNameServer {
 public:
  explicit SlowNameServer(std::map<std::string, std::chrono::milliseconds> names) : names_(std::move(names)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.53", &a.sin_addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind :53");
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowNameServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  // True once every query that came has been answered.
  bool idle() {
    std::lock_guard lk(mu_);
    return due_.empty();
  }

 private:
  struct Due {
    Clock::time_point at;
    std::vector<std::uint8_t> answer;
    sockaddr_in to{};
  };

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 5);
      if (p.revents & POLLIN) {
        std::uint8_t buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) take(std::vector<std::uint8_t>(buf, buf + n), from);
      }
      std::lock_guard lk(mu_);
      for (auto it = due_.begin(); it != due_.end();) {
        if (Clock::now() < it->at) {
          ++it;
          continue;
        }
        sendto(fd_, it->answer.data(), it->answer.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
               sizeof it->to);
        it = due_.erase(it);
      }
    }
  }

  // One question (name, type, class) after the 12-byte header.
  void take(const std::vector<std::uint8_t>& q, const sockaddr_in& from) {
    if (q.size() < 12) return;
    std::size_t p = 12;
    std::string name;
    while (p < q.size() && q[p] != 0) {
      const std::size_t len = q[p];
      if (p + 1 + len > q.size()) return;
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[p + 1 + i]));
      p += 1 + len;
    }
    if (p + 5 > q.size()) return;
    const std::size_t question_end = p + 5;
    const std::uint16_t type = static_cast<std::uint16_t>(q[p + 1] << 8 | q[p + 2]);
    std::vector<std::uint8_t> a(q.begin(), q.begin() + question_end);
    a[2] = 0x81;  // a response, recursion desired and available
    a[3] = 0x80;
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;  // no answers yet, no other records
    const auto known = names_.find(name);
    if (known == names_.end()) {
      a[3] |= 3;  // no such name
    } else if (type == 1) {
      a[7] = 1;
      const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      a.insert(a.end(), std::begin(record), std::end(record));
    }
    const auto delay = known == names_.end() ? 0ms : known->second;
    std::lock_guard lk(mu_);
    due_.push_back(Due{Clock::now() + delay, std::move(a), from});
  }

  std::map<std::string, std::chrono::milliseconds> names_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Due> due_;
  std::thread thread_;
};

}  // namespace

// Two STUN servers whose names take 1.9 s to resolve (under the resolver's
// 2 s), then one that resolves at once and answers. Looked up on the strand
// the probe runs on (the peer's, in a new connection), the two would hold it
// for almost 4 s; off the strand, each costs its 500 ms, and the strand keeps
// running what is posted to it meanwhile.
TEST(StunProbe, SlowNameLookupsLeaveTheStrandFreeAndCountInTheServersTime) {
  SlowNameServer names({{"slow1.drovane.example", 1900ms},
                        {"slow2.drovane.example", 1900ms},
                        {"stun.drovane.example", 0ms}});
  drovane::testing::TestGateProcess gate({.extra_args = {"--stun-port", "0", "--stun-nat-host", "127.0.0.7"}});
  const int port = gate.ready().at("stun_port").get<int>();
  WebRtcIceConfig ice;
  ice.urls = {"stun:slow1.drovane.example:3478", "stun:slow2.drovane.example:3478",
              "stun:stun.drovane.example:" + std::to_string(port)};

  drovane::testing::MultiThreadRuntime rt;
  const auto strand = boost::asio::make_strand(rt.io());

  // A tick on the strand every 10 ms; the longest gap between two.
  std::atomic<bool> ticking{true};
  std::atomic<std::int64_t> longest_gap_ms{0};
  std::atomic<int> ticks{0};
  boost::asio::co_spawn(
      strand,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        auto last = Clock::now();
        while (ticking) {
          timer.expires_after(10ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
          const auto now = Clock::now();
          const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
          if (gap > longest_gap_ms) longest_gap_ms = gap;
          last = now;
          ++ticks;
        }
      },
      boost::asio::detached);
  ASSERT_TRUE(drovane::testing::wait_until([&] { return ticks > 0; }, 10s, 5ms));

  const auto t0 = Clock::now();
  auto chosen = boost::asio::co_spawn(strand, first_answering_stun_server(stack_ice_servers(ice).stun_servers,
                                                                          kStunProbeWait),
                                      boost::asio::use_future)
                    .get();
  const auto took = Clock::now() - t0;
  ticking = false;
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->url, ice.urls[2]);
  EXPECT_LT(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_GE(took, 2 * kStunProbeWait);
  EXPECT_LT(longest_gap_ms.load(), 400) << "the strand stood still";
  const std::string log = drovane::testing::DebugFolder::file("drovane_webrtc_state.log");
  EXPECT_NE(log.find("STUN 서버 응답 없음: stun:slow1.drovane.example:3478 (이름 풀이 시간 초과)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("STUN 서버 응답 없음: stun:slow2.drovane.example:3478 (이름 풀이 시간 초과)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("STUN 서버: " + ice.urls[2] + " (응답 127.0.0.7:"), std::string::npos) << log;

  // The late answers reach lookups nobody waits for any more; they end too.
  EXPECT_TRUE(drovane::testing::wait_until([&] { return names.idle(); }, 10s, 20ms));
  rt.shutdown();
}
