#pragma once
// The settings window's actions. Each runs on an operating-system thread of
// its own with copies of its inputs, and reports to the window only through
// its ActionSender; none waits on the window, none retries by itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drovane/core/gate_hosts.h"
#include "settings/account_requests.h"
#include "settings/action_msg.h"

namespace drovane::service {

// Inputs of the install check, as captured when it starts.
struct InstallCheckInputs {
  std::vector<std::string> gates;  // bootstrap_gates()
  std::string login_id;            // trimmed
  std::string password;            // as typed
  std::string device_token;
  std::string device_id;
  std::string pc_name;  // the PC-name field, trimmed
  std::uint16_t port = core::kGateSignalPort;
  std::chrono::milliseconds answer_limit = kAccountAnswerLimit;
};

// Inputs of the e-mail code check.
struct OtpCheckInputs {
  std::vector<std::string> gates;
  std::string login_id;  // trimmed
  std::string password;
  std::string code;         // trimmed
  std::string device_name;  // the PC-name field trimmed, or default_pc_name()
  std::string device_id;
  std::uint16_t port = core::kGateSignalPort;
  std::chrono::milliseconds answer_limit = kAccountAnswerLimit;
};

// Inputs of register and install.
struct RegisterInputs {
  std::string login_id;  // trimmed
  std::string password;
  std::string alias;  // the confirmed PC name, trimmed
  std::string device_id;
  std::string gate;  // always empty: the daemon's discovery fills it
  std::string device_token;
  std::vector<std::string> gates;
  // The service host the agent runs; the running executable when absent
  // (only a stand-in for the window, like the settings driver, sets it).
  std::optional<std::filesystem::path> service_executable;
  std::uint16_t port = core::kGateSignalPort;
  std::chrono::milliseconds answer_limit = kAccountAnswerLimit;
};

// The captures as the window's starters make them from its fields.
InstallCheckInputs capture_install_check(std::vector<std::string> gates, std::string_view login_id_field,
                                         std::string password, std::string device_token, std::string device_id,
                                         std::string_view pc_name_field);
OtpCheckInputs capture_otp_check(std::vector<std::string> gates, std::string_view login_id_field, std::string password,
                                 std::string_view code_field, std::string_view pc_name_field, std::string device_id);
RegisterInputs capture_register(std::vector<std::string> gates, std::string_view login_id_field, std::string password,
                                std::string_view confirmed_name, std::string device_id, std::string device_token);

// Logs in, checks that this PC may be registered and proposes its name:
// exactly one of Error, OtpRequired, AccountChecked.
void check_account_for_install(ActionSender tx, InstallCheckInputs in);
// Sends the e-mailed code: exactly one of Error, OtpVerified.
void verify_otp_action(ActionSender tx, OtpCheckInputs in);
// Saves the credentials, renames the device at the gate, writes the agent's
// property list and starts it: Error, or Info then Error or Installed.
void register_and_install_action(ActionSender tx, RegisterInputs in);
// Info or Error, then ServiceStatus.
void start_service_action(ActionSender tx);
void stop_service_action(ActionSender tx);
void delete_service_action(ActionSender tx);

// Runs `action` on a thread of its own (unnamed, default stack, detached); a
// failure inside it becomes a panic report. False when no thread could be
// started (the action, and its sender, are then dropped).
bool start_action(std::move_only_function<void()> action);

}  // namespace drovane::service
