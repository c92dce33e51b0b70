#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace drovane::base {

enum class RecvStatus { Ok, Timeout, Closed };

// Unbounded multi-producer queue shared by reference (usually via shared_ptr).
// close() stops further sends; receivers still drain what was queued, then see
// Closed. For byte buffers (anything with size()) it also counts the bytes it
// holds, so a producer can bound what waits in bytes, not only in count.
template <typename T>
class Channel {
  static constexpr bool kSized = requires(const T& v) { v.size(); };

 public:
  // Returns false (and drops the value) once the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if constexpr (kSized) bytes_ += value.size();
      q_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Blocks until a value arrives; nothing once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    return pop_locked();
  }

  // Waits until the deadline for a value.
  RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, T& out) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return !q_.empty() || closed_; }))
      return RecvStatus::Timeout;
    if (q_.empty()) return RecvStatus::Closed;
    out = pop_front_locked();
    return RecvStatus::Ok;
  }

  RecvStatus recv_for(std::chrono::milliseconds d, T& out) {
    return recv_until(std::chrono::steady_clock::now() + d, out);
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

  // Total size() of the values waiting.
  size_t queued_bytes() const
    requires kSized
  {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  T pop_front_locked() {
    T v = std::move(q_.front());
    q_.pop_front();
    if constexpr (kSized) bytes_ -= v.size();
    return v;
  }

  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    return pop_front_locked();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace drovane::base
