/*
 * Appends a line, then drops the oldest lines until the byte budget holds, always keeping the
 * newest one.
 */
#include "window/chat_history.h"

namespace drovane::target {

void ChatHistory::push_back(std::string line) {
  bytes_ += cost(line);
  lines_.push_back(std::move(line));
  while (bytes_ > budget_ && lines_.size() > 1) {
    bytes_ -= cost(lines_.front());
    lines_.pop_front();
    ++dropped_;
  }
}

}  // namespace drovane::target
