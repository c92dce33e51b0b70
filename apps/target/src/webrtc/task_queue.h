#pragma once
// A queue between any number of sending threads and one asynchronous task on
// a strand. Senders never wait: what does not fit is refused at once. The
// task sleeps on a timer of its strand; every send posts a wake-up to that
// strand, and because the task looks at the queue and starts its wait within
// one run on the strand, a wake-up can never fall between the two.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drovane/base/channel.h"

namespace drovane::target {

// The queue itself (bounds, close-then-drain) is a base::Channel; this adds
// only the task's wait on its strand.
template <class T>
class TaskQueue : public std::enable_shared_from_this<TaskQueue<T>> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // At most `max_items` values and `max_bytes` counted bytes wait at once.
  static std::shared_ptr<TaskQueue> create(Strand strand, std::size_t max_items, std::size_t max_bytes) {
    return std::shared_ptr<TaskQueue>(new TaskQueue(std::move(strand), max_items, max_bytes));
  }

  const Strand& strand() const { return strand_; }

  // Any thread. `bytes` is what the value is counted as against the byte bound.
  base::SendStatus push(T value, std::size_t bytes) {
    const auto r = channel_.send_bounded(std::move(value), bytes, max_items_, max_bytes_);
    if (r == base::SendStatus::Sent) wake();
    return r;
  }

  // Any thread. Later pushes are refused; the task takes what is queued and
  // then sees the end.
  void close() {
    channel_.close();
    wake();
  }

  // On the strand only, from the one task: the next value, or nothing once
  // the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      // With a deadline already reached this only looks: a value, nothing
      // yet (Timeout), or the end (closed and drained).
      T value{};
      switch (channel_.recv_until(std::chrono::steady_clock::now(), value)) {
        case base::RecvStatus::Ok:
          co_return std::move(value);
        case base::RecvStatus::Closed:
          co_return std::nullopt;
        case base::RecvStatus::Timeout:
          break;
      }
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  std::size_t size() const { return channel_.size(); }

 private:
  TaskQueue(Strand strand, std::size_t max_items, std::size_t max_bytes)
      : strand_(std::move(strand)), timer_(strand_), max_items_(max_items), max_bytes_(max_bytes) {}

  void wake() {
    boost::asio::post(strand_, [self = this->shared_from_this()] { self->timer_.cancel(); });
  }

  Strand strand_;
  boost::asio::steady_timer timer_;  // used on the strand only
  const std::size_t max_items_;
  const std::size_t max_bytes_;
  base::Channel<T> channel_;
};

}  // namespace drovane::target
