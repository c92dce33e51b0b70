// The STUN probe of a new connection with names that a slow name server
// answers: the lookups run off the probe's strand, which goes on serving, and
// each counts in its server's 500 ms. The program runs with a name server of
// its own (tests/tools/with-name-server 127.0.0.53), which this file plays.
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "drovane/testing/debug_folder.h"
#include "drovane/testing/multi_thread_runtime.h"
#include "drovane/testing/name_server.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/wait.h"
#include "drovane/webrtc/ice_config.h"

using namespace drovane;
using namespace drovane::webrtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new drovane::testing::DebugFolder);

}  // namespace

// Two STUN servers whose names take 1.9 s to resolve, then one that resolves
// at once and answers. Looked up on the strand the probe runs on (the peer's,
// in a new connection), the two would hold it for almost 4 s; off the strand,
// each costs its 500 ms, and the strand keeps running what is posted to it
// meanwhile.
TEST(StunProbe, SlowNameLookupsLeaveTheStrandFreeAndCountInTheServersTime) {
  drovane::testing::TestNameServer names(
      {{"slow1.drovane.example", 1900ms}, {"slow2.drovane.example", 1900ms}, {"stun.drovane.example", 0ms}});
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
  auto chosen =
      boost::asio::co_spawn(strand, first_answering_stun_server(stack_ice_servers(ice).stun_servers, kStunProbeWait),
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
