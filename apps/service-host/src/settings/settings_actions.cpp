/*
 * Turns the settings window's field values into the inputs each gate action takes, and runs the
 * service actions that load, start, stop and remove the launch agent. The capture functions trim
 * typed identifiers, codes and names but keep the password exactly as typed. Each service action
 * sends one Info or Error message on its ActionSender and then always a ServiceStatus message,
 * which is what lets the window end the action. start_action moves any action onto a detached
 * thread and turns an exception that escapes it into a panic report.
 */
#include "settings/settings_actions.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "agent/launch_agent.h"
#include "drovane/base/panic.h"
#include "drovane/base/text.h"
#include "settings/pc_name.h"
#include "state/stored_state.h"

namespace drovane::service {
namespace fs = std::filesystem;

namespace {

// False both when no agent path is known and when the existence check fails, since the error code
// is dropped.
bool plist_exists() {
  const auto plist = agent_plist_path();
  std::error_code ec;
  return plist && fs::exists(*plist, ec);
}

// Every service action ends with this message, so the window learns the agent state even after a
// failure.
void send_status(const ActionSender& tx) { tx.send(ActionMsg::ServiceStatus{is_agent_installed()}); }

}  // namespace

InstallCheckInputs capture_install_check(std::vector<std::string> gates, std::string_view login_id_field,
                                         std::string password, std::string device_token, std::string device_id,
                                         std::string_view pc_name_field) {
  InstallCheckInputs in;
  in.gates = std::move(gates);
  in.login_id = base::trim_white_space(login_id_field);
  in.password = std::move(password);
  in.device_token = std::move(device_token);
  in.device_id = std::move(device_id);
  in.pc_name = base::trim_white_space(pc_name_field);
  return in;
}

OtpCheckInputs capture_otp_check(std::vector<std::string> gates, std::string_view login_id_field, std::string password,
                                 std::string_view code_field, std::string_view pc_name_field, std::string device_id) {
  OtpCheckInputs in;
  in.gates = std::move(gates);
  in.login_id = base::trim_white_space(login_id_field);
  in.password = std::move(password);
  in.code = base::trim_white_space(code_field);
  in.device_name = base::trim_white_space(pc_name_field);
  // An empty PC-name field still yields a device name: the host name, or the fixed fallback from
  // default_pc_name.
  if (in.device_name.empty()) in.device_name = default_pc_name();
  in.device_id = std::move(device_id);
  return in;
}

RegisterInputs capture_register(std::vector<std::string> gates, std::string_view login_id_field, std::string password,
                                std::string_view confirmed_name, std::string device_id, std::string device_token) {
  RegisterInputs in;
  in.login_id = base::trim_white_space(login_id_field);
  in.password = std::move(password);
  in.alias = base::trim_white_space(confirmed_name);
  in.device_id = std::move(device_id);
  in.device_token = std::move(device_token);
  in.gates = std::move(gates);
  return in;
}

void start_service_action(ActionSender tx) {
  std::expected<void, std::string> started;
  // An unloaded agent must be bootstrapped from its property list, which fails early when the list
  // is absent; a loaded one is kickstarted instead.
  if (agent_state() == AgentState::NotLoaded) {
    const auto plist = agent_plist_path();
    if (!plist_exists()) {
      started = std::unexpected(std::string("설치되어 있지 않음"));
    } else if (auto booted = enable_and_bootstrap_agent(*plist); !booted) {
      started = std::unexpected(fmt::format("시작 실패: {}", booted.error()));
    }
  } else if (auto kicked = run_launchctl({"kickstart", agent_service_target()}); !kicked) {
    started = std::unexpected(fmt::format("시작 실패: {}", kicked.error()));
  }
  tx.send(started ? ActionMsg(ActionMsg::Info{"서비스를 시작했습니다."})
                  : ActionMsg(ActionMsg::Error{fmt::format("시작 실패: {}", started.error())}));
  send_status(tx);
}

void stop_service_action(ActionSender tx) {
  std::expected<void, std::string> stopped;
  // An agent that is not loaded counts as already stopped, so the result stays a success and
  // launchctl is not called.
  if (agent_state() != AgentState::NotLoaded) {
    if (auto out = run_launchctl({"bootout", agent_service_target()}); !out)
      stopped = std::unexpected(fmt::format("중지 실패: {}", out.error()));
  }
  tx.send(stopped ? ActionMsg(ActionMsg::Info{"서비스를 중지했습니다."})
                  : ActionMsg(ActionMsg::Error{fmt::format("중지 실패: {}", stopped.error())}));
  send_status(tx);
}

void delete_service_action(ActionSender tx) {
  // Every step is tried; a step that failed is reported instead of a
  // success the user would rely on.
  std::vector<std::string> failures;
  if (auto out = run_launchctl({"bootout", agent_service_target()}); !out) {
    // Not loaded is what the removal wants; still loaded is a failure.
    if (agent_state() != AgentState::NotLoaded) failures.push_back(out.error());
  }
  if (const auto plist = agent_plist_path(); plist && plist_exists()) {
    std::error_code ec;
    fs::remove(*plist, ec);
    if (ec) failures.push_back(fmt::format("{} 삭제 실패: {}", plist->string(), ec.message()));
  }
  delete_creds();
  std::error_code ec;
  // The credentials count as removed only if the file is gone afterwards, whatever delete_creds
  // did.
  if (fs::exists(creds_path(), ec)) failures.push_back(fmt::format("{} 삭제 실패", creds_path().string()));
  if (failures.empty()) {
    tx.send(ActionMsg::Info{"서비스를 제거하고 저장된 자격을 삭제했습니다."});
  } else {
    std::string joined;
    // Joins with semicolons, so failures A and B give "A; B".
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    tx.send(ActionMsg::Error{fmt::format("제거 실패: {}", joined)});
  }
  send_status(tx);
}

bool start_action(std::move_only_function<void()> action) {
  try {
    // The action is moved into the thread and the thread is detached, never joined, so the sender
    // lives exactly as long as the action runs.
    std::thread([action = std::move(action)]() mutable {
      try {
        action();
      } catch (...) {
        base::report_panic("settings action panicked: " + base::describe_exception(std::current_exception()));
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace drovane::service
