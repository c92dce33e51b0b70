/*
 * Both ends of the chat outbox share one channel; the sender side wraps it in a State whose
 * destructor closes it once the last sender copy is gone.
 */
#include "session_parts/shared_state.h"

#include "drovane/base/channel.h"

namespace drovane::target {

// A default-constructed sender has no state and returns false without touching any channel.
bool ChatOutboxSender::send(std::string text) const { return state_ && state_->channel->send(std::move(text)); }

ChatOutboxSender::State::~State() { channel->close(); }

std::optional<std::string> ChatOutboxReceiver::recv() const {
  // A default-constructed receiver returns nothing at once instead of blocking.
  if (!channel_) return std::nullopt;
  return channel_->recv();
}

std::optional<std::string> ChatOutboxReceiver::try_recv() const {
  if (!channel_) return std::nullopt;
  return channel_->try_recv();
}

void ChatOutboxReceiver::close() const {
  if (channel_) channel_->close();
}

std::pair<ChatOutboxSender, ChatOutboxReceiver> make_chat_outbox() {
  auto channel = std::make_shared<base::Channel<std::string>>();
  ChatOutboxSender tx;
  tx.state_ = std::make_shared<ChatOutboxSender::State>();
  tx.state_->channel = channel;
  ChatOutboxReceiver rx;
  rx.channel_ = std::move(channel);
  return {std::move(tx), std::move(rx)};
}

}  // namespace drovane::target
