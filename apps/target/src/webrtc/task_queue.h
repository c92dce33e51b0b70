#pragma once
// A queue between any number of sending threads and one asynchronous task on
// a strand. Senders never wait: what does not fit is refused at once. The
// task sleeps on a timer of its strand; every send posts a wake-up to that
// strand, and because the task looks at the queue and starts its wait within
// one run on the strand, a wake-up can never fall between the two.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drovane::target {

enum class QueuePush { Queued, Full, Closed };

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
  QueuePush push(T value, std::size_t bytes) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return QueuePush::Closed;
      if (items_.size() >= max_items_ || bytes > max_bytes_ || bytes_ > max_bytes_ - bytes) return QueuePush::Full;
      bytes_ += bytes;
      items_.push_back(Entry{std::move(value), bytes});
    }
    wake();
    return QueuePush::Queued;
  }

  // Any thread. Later pushes are refused; the task takes what is queued and
  // then sees the end.
  void close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    wake();
  }

  // On the strand only, from the one task: the next value, or nothing once
  // the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) {
          Entry e = std::move(items_.front());
          items_.pop_front();
          bytes_ -= e.bytes;
          co_return std::move(e.value);
        }
        if (closed_) co_return std::nullopt;
      }
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  TaskQueue(Strand strand, std::size_t max_items, std::size_t max_bytes)
      : strand_(std::move(strand)), timer_(strand_), max_items_(max_items), max_bytes_(max_bytes) {}

  void wake() {
    boost::asio::post(strand_, [self = this->shared_from_this()] { self->timer_.cancel(); });
  }

  struct Entry {
    T value;
    std::size_t bytes;
  };

  Strand strand_;
  boost::asio::steady_timer timer_;  // used on the strand only
  const std::size_t max_items_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::deque<Entry> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace drovane::target
