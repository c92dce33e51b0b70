#pragma once
// Runs one coroutine (plus any helpers spawned beside it) to completion on a
// single-threaded io_context, the way the session worker's runtime does.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

namespace drovane::testing {

template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) err = e;
    else out.emplace(std::move(v));
    io.stop();  // helpers spawned beside it may still be waiting
  });
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

// Runs one coroutine function to its end on a fresh single-threaded runtime.
template <class F>
auto run_coro(F&& f) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::forward<F>(f), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

}  // namespace drovane::testing
