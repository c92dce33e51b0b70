#pragma once
// Runs one coroutine (plus any helpers spawned beside it) to completion on a
// single-threaded io_context; or, with run_on_strand, as the session worker
// runs its tasks: on a strand of its own on a runtime of two threads.
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

namespace drovane::testing {

template <class T>
T run_coro(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e)
      err = e;
    else
      out.emplace(std::move(v));
    io.stop();  // helpers spawned beside it may still be waiting
  });
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  if (!out) throw std::runtime_error("coroutine did not finish");
  return std::move(*out);
}

// Runs the coroutine (an awaitable, or a function that makes one) on a strand
// of a fresh runtime of two threads and gives its result once the runtime has
// run out of work. A one-thread runtime would hide every race between a
// connection's handlers and the task.
template <class F>
auto run_on_strand(F&& f) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(io), std::forward<F>(f), boost::asio::use_future);
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  return fut.get();
}

}  // namespace drovane::testing
