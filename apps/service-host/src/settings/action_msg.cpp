/*
 * Formats action messages for logs and wraps one shared channel in a sending end and a receiving
 * end. make_action_channel hands both ends the same channel. Either end's destructor closes it:
 * the window then sees that the action has ended, and the action's later sends fail once the
 * window has dropped its end.
 */
#include "settings/action_msg.h"

#include <fmt/format.h>

#include "drovane/base/channel.h"

namespace drovane::service {

std::string describe(const ActionMsg& m) {
  struct {
    std::string operator()(const ActionMsg::Info& x) const { return fmt::format("Info({})", x.text); }
    std::string operator()(const ActionMsg::Error& x) const { return fmt::format("Error({})", x.text); }
    std::string operator()(const ActionMsg::AccountChecked& x) const {
      return fmt::format("AccountChecked({})", x.pc_name);
    }
    std::string operator()(const ActionMsg::OtpRequired& x) const {
      return fmt::format("OtpRequired({})", x.email_masked);
    }
    // The token is a credential: only whether there is one.
    std::string operator()(const ActionMsg::OtpVerified& x) const {
      return x.device_token.empty() ? "OtpVerified(without token)" : "OtpVerified(with token)";
    }
    std::string operator()(const ActionMsg::Installed&) const { return "Installed"; }
    std::string operator()(const ActionMsg::ServiceStatus& x) const {
      // The status is printed as its integer value, for example "ServiceStatus(1)", not by name.
      return fmt::format("ServiceStatus({})", static_cast<int>(x.status));
    }
  } visitor;
  return std::visit(visitor, m.v);
}

ActionSender::~ActionSender() {
  // A moved-from sender has no channel, so only a live end closes it.
  if (ch_) ch_->close();
}

// A moved-from sender has a null channel and returns false rather than dereferencing it; otherwise
// the result is the channel's own send result.
bool ActionSender::send(ActionMsg m) const { return ch_ && ch_->send(std::move(m)); }

ActionReceiver::~ActionReceiver() {
  if (ch_) ch_->close();
}

std::optional<ActionMsg> ActionReceiver::try_recv() { return ch_->try_recv(); }

// Closed alone is not enough: messages sent before the sender closed still wait, so this stays
// false until the window has taken all of them.
bool ActionReceiver::disconnected() const { return ch_->is_closed() && ch_->size() == 0; }

std::optional<ActionMsg> ActionReceiver::recv_until(std::chrono::steady_clock::time_point deadline) {
  ActionMsg m;
  // Any status but Ok yields nothing, whether the deadline passed or the channel is closed and
  // empty.
  if (ch_->recv_until(deadline, m) != base::RecvStatus::Ok) return std::nullopt;
  return m;
}

std::pair<ActionSender, ActionReceiver> make_action_channel() {
  auto ch = std::make_shared<ActionChannel>();
  return {ActionSender(ch), ActionReceiver(ch)};
}

}  // namespace drovane::service
