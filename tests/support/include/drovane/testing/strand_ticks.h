#pragma once
// Runs a coroutine as the session worker runs its tasks, on a strand of a
// runtime of several threads, beside a tick every 10 ms on that same strand:
// a task that holds its strand (a blocking call where it should wait off it)
// shows as a long gap between two ticks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "drovane/testing/multi_thread_runtime.h"
#include "drovane/testing/wait.h"

namespace drovane::testing {

template <class T>
struct BesideTicks {
  T value;
  std::chrono::steady_clock::duration took;
  std::int64_t longest_gap_ms;  // between two ticks on the task's strand
};

inline std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// `make()` gives the coroutine; the result, how long it took and the longest
// gap between two ticks.
template <class F>
auto run_beside_ticks(F make) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  using T = typename decltype(make())::value_type;
  std::atomic<bool> ticking{true};
  std::atomic<int> ticks{0};
  std::atomic<std::int64_t> longest_gap_ms{0};
  MultiThreadRuntime rt;
  const auto strand = asio::make_strand(rt.io());
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto last = Clock::now();
        while (ticking) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::use_awaitable);
          const auto now = Clock::now();
          if (whole_ms(now - last) > longest_gap_ms) longest_gap_ms = whole_ms(now - last);
          last = now;
          ++ticks;
        }
      },
      asio::detached);
  EXPECT_TRUE(wait_until([&] { return ticks > 0; }, 10s, 5ms));
  const auto t0 = Clock::now();
  T value = asio::co_spawn(strand, make(), asio::use_future).get();
  const auto took = Clock::now() - t0;
  ticking = false;
  rt.shutdown();
  return BesideTicks<T>{std::move(value), took, longest_gap_ms.load()};
}

}  // namespace drovane::testing
