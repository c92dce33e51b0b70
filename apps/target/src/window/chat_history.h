#pragma once
// The chat lines the window shows, newest last. The agent can send lines
// without end, and a customer leaves the window open for hours, so the
// history is held to a byte budget: a line that would pass it pushes the
// oldest lines out. The newest line always stays, so the budget is exceeded
// by at most one line (a chat line is bounded by the road's framing).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace drovane::target {

class ChatHistory {
 public:
  // A few MiB hold thousands of ordinary lines, or one of the longest lines
  // the road carries (2 MiB) with room to spare.
  static constexpr size_t kDefaultBudget = size_t{4} << 20;
  // What one line costs beyond its text (the string, its slot, the window's
  // wrapped-row cache entry), so that many empty lines are bounded too.
  static constexpr size_t kLineOverhead = 128;

  explicit ChatHistory(size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}
  ChatHistory(std::initializer_list<std::string> lines) { assign(lines.begin(), lines.end()); }
  ChatHistory& operator=(std::initializer_list<std::string> lines) {
    clear();
    assign(lines.begin(), lines.end());
    return *this;
  }
  ChatHistory& operator=(const std::vector<std::string>& lines) {
    clear();
    assign(lines.begin(), lines.end());
    return *this;
  }

  // Appends a line, dropping the oldest ones while the total passes the budget.
  void push_back(std::string line);

  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  const std::string& operator[](size_t i) const { return lines_[i]; }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }

  // Bytes counted against the budget (text plus the per-line overhead).
  size_t bytes() const { return bytes_; }
  // Lines dropped from the front since the history began: line i of the
  // history is line dropped() + i of everything ever appended.
  uint64_t dropped() const { return dropped_; }

 private:
  template <class It>
  void assign(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }
  void clear() {
    dropped_ += lines_.size();
    lines_.clear();
    bytes_ = 0;
  }
  static size_t cost(const std::string& line) { return line.size() + kLineOverhead; }

  size_t budget_ = kDefaultBudget;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace drovane::target
