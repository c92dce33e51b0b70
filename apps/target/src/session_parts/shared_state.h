#pragma once
// Records the session threads share with the window: the agent's chat lines
// (ChatInbox), the customer's chat lines (ChatOutbox) and the agent's identity
// (AgentInfo). The window owns them; the session code fills and drains them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovane/base/channel_fwd.h"

namespace drovane::target {

// What may wait in the ChatInbox, in bytes (each line counts its text and its
// place). The window takes the lines every frame; an agent can send faster than
// a window that has stopped drawing takes them.
inline constexpr size_t kChatInboxBytes = size_t{1} << 20;

// Chat texts from the agent (and automatic notices) not yet shown by the window.
// Locked only for one append or one drain.
class ChatInbox {
 public:
  // Appends the line; false (the line is dropped) when it would pass the bound.
  bool push(std::string text) {
    std::lock_guard lk(mu_);
    const size_t bytes = text.size() + sizeof(std::string);
    if (bytes > kChatInboxBytes - bytes_) return false;
    bytes_ += bytes;
    lines_.push_back(std::move(text));
    return true;
  }
  // Takes every waiting line, oldest first.
  std::vector<std::string> drain() {
    std::lock_guard lk(mu_);
    bytes_ = 0;
    return std::exchange(lines_, {});
  }
  bool has_lines() const {
    std::lock_guard lk(mu_);
    return !lines_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  size_t bytes_ = 0;
};

// The customer's chat lines, from the window to the chat sender thread. A fresh
// pair is made for every session attempt. The channel closes once the last
// sender copy is gone, which ends the chat sender thread.
class ChatOutboxSender {
 public:
  ChatOutboxSender() = default;
  // False when the receiving side is gone or the channel was closed.
  bool send(std::string text) const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend std::pair<ChatOutboxSender, class ChatOutboxReceiver> make_chat_outbox();
  struct State {
    std::shared_ptr<base::Channel<std::string>> channel;
    ~State();
  };
  std::shared_ptr<State> state_;
};

class ChatOutboxReceiver {
 public:
  ChatOutboxReceiver() = default;
  // Blocks for the next text; nothing once every sender is gone and the queue is drained.
  std::optional<std::string> recv() const;
  std::optional<std::string> try_recv() const;
  explicit operator bool() const { return static_cast<bool>(channel_); }
  // Ends the chat sender from the receiving side (a session torn down while
  // the window still holds its sender): the lines waiting are still taken.
  void close() const;

 private:
  friend std::pair<ChatOutboxSender, ChatOutboxReceiver> make_chat_outbox();
  std::shared_ptr<base::Channel<std::string>> channel_;
};

std::pair<ChatOutboxSender, ChatOutboxReceiver> make_chat_outbox();

// The agent's identity as the agent's viewer announced it.
struct AgentIdentityRecord {
  std::string id;
  uint32_t channel = 0;
  std::string controller;
  bool operator==(const AgentIdentityRecord&) const = default;
};

// Empty until the agent identifies itself; the control handler replaces it,
// the connected screen copies it. The lock is held only for the copy or swap.
class AgentInfo {
 public:
  void replace(AgentIdentityRecord record) {
    std::lock_guard lk(mu_);
    value_ = std::move(record);
  }
  std::optional<AgentIdentityRecord> snapshot() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<AgentIdentityRecord> value_;
};

}  // namespace drovane::target
