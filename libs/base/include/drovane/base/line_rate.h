#pragma once
// How often lines of one kind may reach a log: a peer that repeats what makes
// a line (a request refused, a packet asked for) must not decide how fast
// the log grows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace drovane::base {

// A burst of `burst` lines, then one more each `every`. A line beyond that
// is left out and counted; the next line that may be written learns the
// count. Safe to use from several threads.
class LineRate {
 public:
  using Clock = std::chrono::steady_clock;
  LineRate(std::size_t burst, std::chrono::milliseconds every);

  // Nothing: leave this line out. Otherwise write it, after saying that the
  // given number of lines (0 mostly) was left out before it.
  std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  const std::size_t burst_;
  const std::chrono::milliseconds every_;
  std::size_t tokens_;
  std::optional<Clock::time_point> refilled_;  // when the last token came (or the first line)
  std::uint64_t left_out_ = 0;
};

}  // namespace drovane::base
