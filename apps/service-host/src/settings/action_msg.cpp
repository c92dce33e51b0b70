#include "settings/action_msg.h"

#include <fmt/format.h>

namespace drovane::service {

std::string describe(const ActionMsg& m) {
  struct {
    std::string operator()(const ActionMsg::Info& x) const { return fmt::format("Info({})", x.text); }
    std::string operator()(const ActionMsg::Error& x) const { return fmt::format("Error({})", x.text); }
    std::string operator()(const ActionMsg::AccountChecked& x) const { return fmt::format("AccountChecked({})", x.pc_name); }
    std::string operator()(const ActionMsg::OtpRequired& x) const { return fmt::format("OtpRequired({})", x.email_masked); }
    // The token is a credential: only whether there is one.
    std::string operator()(const ActionMsg::OtpVerified& x) const {
      return x.device_token.empty() ? "OtpVerified(without token)" : "OtpVerified(with token)";
    }
    std::string operator()(const ActionMsg::Installed&) const { return "Installed"; }
    std::string operator()(const ActionMsg::ServiceStatus& x) const {
      return fmt::format("ServiceStatus({})", static_cast<int>(x.status));
    }
  } visitor;
  return std::visit(visitor, m.v);
}

std::pair<ActionSender, ActionReceiver> make_action_channel() {
  auto ch = std::make_shared<ActionChannel>();
  return {ActionSender(ch), ActionReceiver(ch)};
}

}  // namespace drovane::service
