// How long a name lookup is waited for: as long as the system's resolver may
// take by its configuration, which each test puts in place of its own
// (drovane::testing::ResolverConf, in the mount namespace of
// tests/tools/with-name-server). The servers are a silent one and the test's
// own name server (drovane::testing::TestNameServer on 127.0.0.53).
#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "drovane/testing/name_server.h"
#include "drovane/testing/strand_ticks.h"
#include "drovane/transport/udp_util.h"

using namespace drovane::transport;
using drovane::testing::ResolverConf;
using drovane::testing::SilentNameServer;
using drovane::testing::TestNameServer;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using drovane::testing::run_beside_ticks;
using drovane::testing::whole_ms;

namespace {

// resolve_host_in_time on a strand of the worker's kind of runtime, beside
// ticks on that strand.
auto look_up(std::string host) {
  return run_beside_ticks([host] { return resolve_host_in_time(host); });
}

// The shortest wait here is a second; a busy machine delays a tick by less.
constexpr std::int64_t kStoodStillMs = 700;

}  // namespace

// The bound as the configuration gives it: per query (A and AAAA together)
// attempts × the servers' turns (server i: timeout << i / servers, the first
// the whole time-out) and two more turns of the longest, once for the name
// and once per search domain, a second more, at most a minute.
TEST(NameLookupLimit, ComesFromTheResolverConfiguration) {
  struct Case {
    const char* conf;
    std::chrono::seconds limit;
  };
  const Case cases[] = {
      // glibc's own defaults: 5 s, two attempts; one search domain.
      {"nameserver 127.0.0.53\nsearch a.example\n", 41s},  // (2×5 + 2×5) × 2 + 1
      {"nameserver 127.0.0.54\nnameserver 127.0.0.53\nsearch a.example\noptions timeout:2 attempts:3\n",
       33s},  // (3×(2+2) + 2×2) × 2 + 1
      {"nameserver 127.0.0.55\nnameserver 127.0.0.54\nnameserver 127.0.0.53\nsearch a.example\n"
       "options timeout:3 attempts:1\n",
       35s},  // (1×(3+2+4) + 2×4) × 2 + 1
      {"nameserver 127.0.0.53\nsearch a.example b.example c.example\noptions timeout:1 attempts:1\n",
       13s},  // (1×1 + 2×1) × 4 + 1
      {"nameserver 127.0.0.54\nnameserver 127.0.0.53\nsearch a.example\noptions timeout:30 attempts:5\n",
       kNameLookupCeiling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    ResolverConf conf(c.conf);
    EXPECT_EQ(name_lookup_limit(), c.limit);
  }
}

// The first server never answers, the second answers the name after a second
// of its own: the answer comes after the first one's time-out and is used.
// A name nobody answers ends with the resolver's own error when it gives up,
// within the bound, not with a time-out of ours.
TEST(NameLookup, BehindASilentServerAnAnswerIsWaitedFor) {
  TestNameServer names({{"late.drovane.example", 1000ms}, {"never.drovane.example", TestNameServer::kNever}});
  SilentNameServer silent;
  ResolverConf conf(ResolverConf::silent_first(2, 2));
  const auto limit = name_lookup_limit();
  EXPECT_EQ(limit, 13s);  // 2 × (2+2) + 2×2 + 1

  const auto late = look_up("late.drovane.example");
  ASSERT_TRUE(late.value.has_value()) << late.value.error().message();
  ASSERT_EQ(late.value->size(), 1u);
  EXPECT_EQ(late.value->front().to_string(), "127.0.0.1");
  EXPECT_GE(late.took, 2900ms) << whole_ms(late.took) << " ms";  // the silent turn, then the late answer
  EXPECT_LT(late.took, limit);
  EXPECT_LT(late.longest_gap_ms, kStoodStillMs) << "the strand stood still";
  EXPECT_GT(silent.queries(), 0u);

  const auto never = look_up("never.drovane.example");
  ASSERT_FALSE(never.value.has_value());
  EXPECT_EQ(never.value.error(), asio::error::host_not_found_try_again) << never.value.error().message();
  EXPECT_NE(lookup_error_text(never.value.error()), "이름 풀이 시간 초과");
  EXPECT_GE(never.took, 7900ms) << whole_ms(never.took) << " ms";  // two attempts over both servers
  EXPECT_LT(never.took, limit) << whole_ms(never.took) << " ms";
  EXPECT_LT(never.longest_gap_ms, kStoodStillMs) << "the strand stood still";
}

// A server that answers A and drops AAAA: glibc asks it twice more, one
// question at a time, before it takes the A answer; time-out × attempts ×
// servers alone would give up on a name that resolves.
TEST(NameLookup, AServerThatDropsAaaaIsGivenItsExtraTurns) {
  TestNameServer names({{"v4-only.drovane.example", 0ms}}, {"v4-only.drovane.example"});
  SilentNameServer silent;
  ResolverConf conf(ResolverConf::silent_first(1, 1));
  EXPECT_EQ(name_lookup_limit(), 5s);  // 1 × (1+1) + 2×1 + 1

  const auto r = look_up("v4-only.drovane.example");
  ASSERT_TRUE(r.value.has_value()) << r.value.error().message();
  ASSERT_FALSE(r.value->empty());
  EXPECT_EQ(r.value->front().to_string(), "127.0.0.1");
  EXPECT_GE(r.took, 3900ms) << whole_ms(r.took) << " ms";  // the silent turn, then three turns of the second
  EXPECT_LT(r.longest_gap_ms, kStoodStillMs) << "the strand stood still";
}

// Over TCP glibc waits for a server that took the query without any time of
// its own: there the bound ends the wait, with our time-out.
TEST(NameLookup, AResolverPastItsTimeIsGivenUpAtTheBound) {
  SilentNameServer silent;
  ResolverConf conf("nameserver " + std::string(SilentNameServer::kAddress) +
                    "\nsearch a.example\noptions timeout:1 attempts:1 use-vc\n");
  const auto limit = name_lookup_limit();
  EXPECT_EQ(limit, 7s);  // (1×1 + 2×1) × 2 + 1

  const auto r = look_up("tcp.drovane.example");
  ASSERT_FALSE(r.value.has_value());
  EXPECT_EQ(r.value.error(), asio::error::timed_out) << r.value.error().message();
  EXPECT_EQ(lookup_error_text(r.value.error()), "이름 풀이 시간 초과");
  EXPECT_GE(r.took, limit - 50ms) << whole_ms(r.took) << " ms";
  EXPECT_LT(r.took, limit + 2s) << whole_ms(r.took) << " ms";
  EXPECT_LT(r.longest_gap_ms, kStoodStillMs) << "the strand stood still";
}
