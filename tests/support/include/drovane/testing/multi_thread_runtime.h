#pragma once
// The worker's kind of runtime for tests: an io_context run by several
// threads, and a way to wait on a coroutine spawned on a strand of its own.
#include <future>
#include <thread>
#include <utility>  // before awaitable.hpp (Boost 1.74)
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace drovane::testing {

class MultiThreadRuntime {
 public:
  explicit MultiThreadRuntime(unsigned threads = 4) : guard_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~MultiThreadRuntime() { shutdown(); }
  // Stops the threads; handlers still queued never run.
  void shutdown() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs `f` (a coroutine function) on a fresh strand and waits for its result.
  template <class F>
  auto block_on(F&& f) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::forward<F>(f), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace drovane::testing
