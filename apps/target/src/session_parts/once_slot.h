#pragma once
// A value that a session fills once while other threads may already read it.
#include <atomic>
#include <mutex>
#include <optional>

namespace drovane::target {

// Filled at most once, read without a lock from any thread: a reader that
// finds it empty drops the message at hand.
template <class T>
class OnceSlot {
 public:
  // False when the slot was set already (the value is then dropped).
  bool set(T value) {
    std::lock_guard lk(mu_);
    if (ptr_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ptr_.store(&*value_, std::memory_order_release);
    return true;
  }
  const T* get() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::atomic<const T*> ptr_{nullptr};
};

}  // namespace drovane::target
