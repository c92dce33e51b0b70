#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace drovane::base {

enum class RecvStatus { Ok, Timeout, Closed };
enum class SendStatus { Sent, Full, Closed };

// Multi-producer queue shared by reference (usually via shared_ptr).
// close() stops further sends; receivers still drain what was queued, then see
// Closed. It counts the bytes it holds (size() of byte buffers, or what
// send_within was told), so a producer can bound what waits in bytes, not only
// in count.
template <typename T>
class Channel {
  static constexpr bool kSized = requires(const T& v) { v.size(); };

 public:
  // Returns false (and drops the value) once the channel is closed.
  bool send(T value) {
    size_t bytes = 0;
    if constexpr (kSized) bytes = value.size();
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      bytes_ += bytes;
      q_.push_back(Entry{std::move(value), bytes});
    }
    cv_.notify_one();
    return true;
  }

  // Sends only while what waits stays within `limit` bytes. The value counts
  // `held` (the bytes it holds outside itself, such as a message's payload)
  // plus its place in the queue, so even empty values cannot pile up. A full
  // queue keeps the value out; what that means is the sender's to decide.
  SendStatus send_within(T value, size_t held, size_t limit) {
    // held + place <= limit, without overflow
    const bool fits = held <= limit && limit - held >= sizeof(Entry);
    return push_bounded(std::move(value), fits, fits ? held + sizeof(Entry) : 0, SIZE_MAX, limit);
  }

  // Sends only while, with the value, at most `max_items` values wait and
  // what waits counts at most `max_bytes`; the value counts exactly `bytes`
  // (the sender's own measure of it). Either bound may be SIZE_MAX (none).
  SendStatus send_bounded(T value, size_t bytes, size_t max_items, size_t max_bytes) {
    return push_bounded(std::move(value), true, bytes, max_items, max_bytes);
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
    if (!cv_.wait_until(lk, deadline, [&] { return !q_.empty() || closed_; })) return RecvStatus::Timeout;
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

  // The bytes counted for the values waiting: size() of what came through
  // send, what send_within counted for the rest.
  size_t queued_bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  struct Entry {
    T value;
    size_t bytes;
  };

  // `fits` false refuses the value whatever waits: its count alone is past
  // the bound (or past what size_t holds).
  SendStatus push_bounded(T&& value, bool fits, size_t bytes, size_t max_items, size_t max_bytes) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return SendStatus::Closed;
      // bytes_ + bytes <= max_bytes, without overflow
      if (!fits || q_.size() >= max_items || bytes > max_bytes || bytes_ > max_bytes - bytes) return SendStatus::Full;
      bytes_ += bytes;
      q_.push_back(Entry{std::move(value), bytes});
    }
    cv_.notify_one();
    return SendStatus::Sent;
  }

  T pop_front_locked() {
    T v = std::move(q_.front().value);
    bytes_ -= q_.front().bytes;
    q_.pop_front();
    return v;
  }

  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    return pop_front_locked();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> q_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace drovane::base
