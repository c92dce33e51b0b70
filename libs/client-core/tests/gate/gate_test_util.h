#pragma once
#include <utility>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "test_gate_process.h"

namespace drovane::testing {

// Runs one coroutine to its end the way the session worker runs its tasks: on
// a strand of its own, on a fresh runtime of two threads (a one-thread runtime
// would hide every race between the connection's handlers and the task).
template <class F>
auto run_coro(F&& f) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(ioc), std::forward<F>(f), boost::asio::use_future);
  std::thread second([&ioc] { ioc.run(); });
  ioc.run();
  second.join();
  return fut.get();
}

// These tests run in their own network namespace and bind the real port.
inline constexpr std::uint16_t kGatePort = 9443;

inline TestGateProcess::Options gate_options(nlohmann::json script, std::string host = "127.0.0.1",
                                             std::string ca_dir = {}) {
  TestGateProcess::Options o;
  o.host = std::move(host);
  o.port = kGatePort;
  o.script = std::move(script);
  o.ca_dir = std::move(ca_dir);
  return o;
}

// A pause inside a coroutine (a named timer: g++ 12 mishandles temporaries
// with destructors inside co_await expressions).
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

inline void trust_gate_ca(const std::string& pem) { setenv("DROVANE_GATE_CA", pem.c_str(), 1); }

inline std::string gate_url(const std::string& host = "127.0.0.1") {
  return "wss://" + host + ":" + std::to_string(kGatePort);
}

}  // namespace drovane::testing
