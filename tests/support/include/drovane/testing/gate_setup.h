#pragma once
// The test gate on its fixed port for the gate tests, and what a client needs
// to reach and trust it.
#include <cstdlib>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drovane/testing/coro_run.h"
#include "drovane/testing/test_gate_process.h"

namespace drovane::testing {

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
