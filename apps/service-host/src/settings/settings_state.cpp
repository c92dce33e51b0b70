/*
 * Keeps the settings window's state in step with the running action and turns clicks and dialog
 * closes into new actions. A starter refuses while busy; otherwise begin_action sets busy, shows a
 * progress text and installs a fresh channel receiver before handing the captured request to
 * services.run. Each frame apply_action_messages drains that receiver, and a closing message or a
 * dropped sender clears busy, drops the receiver and rereads the agent status. An OtpVerified
 * message chains straight into a new install check, so installing runs check, optional code, name
 * dialog, then register.
 */
#include "settings/settings_state.h"

#include <algorithm>
#include <utility>

#include "drovane/base/text.h"
#include "settings/pc_name.h"

namespace drovane::service {

void SettingsState::set_status(std::string text, bool is_error) {
  status_text = std::move(text);
  status_is_error = is_error;
}

SettingsState initial_settings_state(const std::optional<Creds>& stored, std::string device_id, ServiceStatus status,
                                     SettingsServices services) {
  SettingsState st;
  if (stored) {
    st.login_id = stored->login_id;
    // An empty stored alias falls back to the default name, which is never empty, so the name
    // starts filled.
    st.pc_name = stored->alias.empty() ? default_pc_name() : stored->alias;
    st.device_token = stored->device_token;
    // Only the notice depends on the stored password; the password itself is never copied into the
    // state.
    if (!stored->password.empty()) st.status_text = kStoredSettingsNotice;
  } else {
    st.pc_name = default_pc_name();
  }
  st.device_id = std::move(device_id);
  st.service_status = status;
  st.services = std::move(services);
  return st;
}

bool apply_action_messages(SettingsState& st) {
  bool took = false, done = false, ended = false;
  // Reads without blocking until the queue is empty, so a frame never waits on an action.
  while (st.receiver) {
    std::optional<ActionMsg> m = st.receiver->try_recv();
    if (!m) {
      // The action is gone without its final message (it could not start,
      // or it failed on its way): nothing more will come.
      ended = st.receiver->disconnected();
      break;
    }
    // Set even when the message also ends the action, so the caller redraws for it.
    took = true;
    std::visit(
        [&](auto& msg) {
          using T = std::decay_t<decltype(msg)>;
          // Info only changes the text and does not end the action, so busy stays set.
          if constexpr (std::is_same_v<T, ActionMsg::Info>) {
            st.set_status(std::move(msg.text), false);
          } else if constexpr (std::is_same_v<T, ActionMsg::Error>) {
            st.set_status(std::move(msg.text), true);
            done = true;
          } else if constexpr (std::is_same_v<T, ActionMsg::AccountChecked>) {
            st.pc_name_dialog = std::move(msg.pc_name);
            st.set_status("이 PC의 이름을 확인하세요.", false);
            done = true;
          } else if constexpr (std::is_same_v<T, ActionMsg::OtpRequired>) {
            st.email_hint = std::move(msg.email_masked);
            st.code_dialog = std::string();
            st.set_status("이메일로 보낸 인증 코드를 입력하세요.", false);
            done = true;
          } else if constexpr (std::is_same_v<T, ActionMsg::OtpVerified>) {
            st.device_token = std::move(msg.device_token);
            st.code_dialog.reset();
            st.set_status("2차 인증 완료. 설치를 계속합니다...", false);
            // The receiver is dropped and busy cleared first because start_install_check returns
            // at once while busy; it installs its own receiver, and the loop goes on reading from
            // that one.
            st.receiver.reset();
            st.busy = false;
            done = false;  // the new check is the running action now
            start_install_check(st);
          } else if constexpr (std::is_same_v<T, ActionMsg::Installed>) {
            st.set_status("설치 완료! 이 PC가 원격 대기 상태입니다.", false);
            st.password.clear();
            done = true;
          } else {
            st.service_status = msg.status;
            done = true;
          }
        },
        m->v);
  }
  // The status is read from the system here, overriding what a message carried, so the card shows
  // the agent as it is after the action.
  if (done || ended) {
    st.busy = false;
    st.receiver.reset();
    st.service_status = st.services.service_status();
  }
  // A sender that vanished without messages still counts as a change, since busy was just cleared.
  return took || ended;
}

namespace {

void begin_action(SettingsState& st, const char* progress, ActionRequest request) {
  st.busy = true;
  st.set_status(progress, false);
  // A fresh channel per action means messages of an earlier action can no longer arrive.
  auto [tx, rx] = make_action_channel();
  st.receiver = std::move(rx);  // the previous one, if any, is dropped
  // When no thread starts, the sender is gone with the request: the next
  // frame sees the action ended and clears busy.
  (void)st.services.run(std::move(request), std::move(tx));
}

}  // namespace

void start_install_check(SettingsState& st) {
  if (st.busy) return;
  // The login id is checked trimmed, as the capture trims it; the password is checked as typed, so
  // one made of spaces passes.
  if (base::trim_white_space(st.login_id).empty() || st.password.empty()) {
    st.set_status("아이디와 비밀번호를 입력하세요.", true);
    return;
  }
  begin_action(
      st, "로그인 확인 중...",
      capture_install_check(st.services.gates(), st.login_id, st.password, st.device_token, st.device_id, st.pc_name));
}

void start_service(SettingsState& st) {
  if (!st.busy) begin_action(st, "서비스 시작 중...", StartServiceRequest{});
}
void stop_service(SettingsState& st) {
  if (!st.busy) begin_action(st, "서비스 중지 중...", StopServiceRequest{});
}
void delete_service(SettingsState& st) {
  if (!st.busy) begin_action(st, "서비스 제거 중...", DeleteServiceRequest{});
}

void pc_name_dialog_closed(SettingsState& st, bool confirmed, const std::string& name) {
  if (!confirmed) {
    st.set_status("설치를 취소했습니다.", false);
    return;
  }
  if (st.busy) return;  // the dialog is gone, the name with it
  // Kept in the state too, so later captures use the confirmed name.
  st.pc_name = base::trim_white_space(name);
  begin_action(
      st, "자격 저장 중...",
      capture_register(st.services.gates(), st.login_id, st.password, st.pc_name, st.device_id, st.device_token));
}

void code_dialog_closed(SettingsState& st, bool confirmed, const std::string& code) {
  if (!confirmed) {
    st.set_status("2차 인증을 취소했습니다.", false);
    return;
  }
  // A confirmed code while an action runs is dropped, as in the name dialog.
  if (st.busy) return;
  const std::string trimmed = base::trim_white_space(code);
  // For example " 123456 " trims to six digits and starts the check; "12345" or "12a456" sets the
  // error and starts nothing.
  if (!is_six_digit_code(trimmed)) {
    st.set_status("6자리 인증 코드를 입력하세요.", true);
    return;
  }
  begin_action(st, "2차 인증 확인 중...",
               capture_otp_check(st.services.gates(), st.login_id, st.password, trimmed, st.pc_name, st.device_id));
}

std::string clean_code(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9' && out.size() < 6) out += c;
  return out;
}

bool is_six_digit_code(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace drovane::service
