#pragma once
// The settings window's state and what changes it outside of drawing: the
// messages of the running action, the starters that turn a click into an
// action, and the handling of the two dialogs when they close. Everything
// here runs on the window's thread; the actions reach it only through their
// channel.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/launch_agent.h"
#include "settings/action_msg.h"
#include "settings/settings_actions.h"
#include "state/stored_state.h"

namespace drovane::service {

// One action to start, with the inputs it captured.
struct StartServiceRequest {
  bool operator==(const StartServiceRequest&) const = default;
};
struct StopServiceRequest {
  bool operator==(const StopServiceRequest&) const = default;
};
struct DeleteServiceRequest {
  bool operator==(const DeleteServiceRequest&) const = default;
};
using ActionRequest = std::variant<InstallCheckInputs, OtpCheckInputs, RegisterInputs, StartServiceRequest,
                                   StopServiceRequest, DeleteServiceRequest>;

// What the window asks of the system: the gate hosts at the moment an action
// starts, the launch agent's state, and a thread for an action. Tests replace
// them; the window uses the real ones.
struct SettingsServices {
  std::function<std::vector<std::string>()> gates;
  std::function<ServiceStatus()> service_status;
  // Starts the action on a thread of its own; false when none could start.
  std::function<bool(ActionRequest, ActionSender)> run;
  static SettingsServices real();
};

struct SettingsState {
  std::optional<ActionReceiver> receiver;  // set while an action runs
  std::string login_id;
  std::string password;  // never filled from storage
  std::string pc_name;
  std::string device_id;
  std::string device_token;
  std::string status_text;
  bool status_is_error = false;
  std::string email_hint;
  std::optional<std::string> pc_name_dialog;  // open while present: the edited name
  std::optional<std::string> code_dialog;     // open while present: the typed code
  bool busy = false;
  bool drag_requested = false;
  ServiceStatus service_status = ServiceStatus::NotInstalled;
  SettingsServices services;

  void set_status(std::string text, bool is_error);
};

inline constexpr const char* kStoredSettingsNotice = "저장된 설정이 있습니다. 비밀번호를 다시 입력하면 갱신됩니다.";

// The state the window opens with: the stored credentials (or none), the
// default PC name when they hold no alias, the device id and the service
// status as given.
SettingsState initial_settings_state(const std::optional<Creds>& stored, std::string device_id, ServiceStatus status,
                                     SettingsServices services);

// Takes in every message that waits, without waiting: see the window's
// rules for each. True when anything was taken (the window redraws).
bool apply_action_messages(SettingsState& st);

// The starters: each does nothing while busy; otherwise it sets busy, shows
// its progress text, replaces the receiver and starts its action.
void start_install_check(SettingsState& st);
void start_service(SettingsState& st);
void stop_service(SettingsState& st);
void delete_service(SettingsState& st);

// The dialogs, once closed by confirm (true) or cancel (false), with their
// text as it was at that moment.
void pc_name_dialog_closed(SettingsState& st, bool confirmed, const std::string& name);
void code_dialog_closed(SettingsState& st, bool confirmed, const std::string& code);

// The code field's text as the next frame shows it: ASCII digits only, the
// first six.
std::string clean_code(std::string_view text);
// Exactly six ASCII digits.
bool is_six_digit_code(std::string_view code);

}  // namespace drovane::service
