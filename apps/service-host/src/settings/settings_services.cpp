#include <utility>

#include "common/gate_names.h"
#include "settings/settings_state.h"

// The window's real services, apart from its state: they run the actions
// that talk to the gate, which only the programs that run them link.
namespace drovane::service {

SettingsServices SettingsServices::real() {
  SettingsServices s;
  s.gates = [] { return bootstrap_gates(); };
  s.service_status = [] { return is_agent_installed(); };
  s.run = [](ActionRequest request, ActionSender tx) {
    return start_action([request = std::move(request), tx = std::move(tx)]() mutable {
      std::visit(
          [&](auto& in) {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, InstallCheckInputs>)
              check_account_for_install(std::move(tx), std::move(in));
            else if constexpr (std::is_same_v<T, OtpCheckInputs>)
              verify_otp_action(std::move(tx), std::move(in));
            else if constexpr (std::is_same_v<T, RegisterInputs>)
              register_and_install_action(std::move(tx), std::move(in));
            else if constexpr (std::is_same_v<T, StartServiceRequest>)
              start_service_action(std::move(tx));
            else if constexpr (std::is_same_v<T, StopServiceRequest>)
              stop_service_action(std::move(tx));
            else
              delete_service_action(std::move(tx));
          },
          request);
    });
  };
  return s;
}

}  // namespace drovane::service
