// The settings window's state without a window: the pure rules (button
// widths, the code field, colours), the state it opens with, how it takes in
// the action messages, the starters and the dialogs' closing.
#include <deque>

#include <gtest/gtest.h>

#include "drovane/base/text.h"
#include "settings/pc_name.h"
#include "settings/settings_state.h"
#include "settings/settings_ui.h"

using namespace drovane::service;
using M = ActionMsg;

namespace {

// A window's view of the system: fixed gate hosts, a service status the test
// sets, and actions that are recorded instead of started. Each recorded
// action keeps its sender, so the test plays the action's messages.
struct FakeSystem {
  // Hosts that the gates service returns; the install-check and register tests compare the inputs
  // they record against this list.
  std::vector<std::string> gate_hosts{"gate-a", "gate-b"};
  // Value that service_status returns. Tests set it before playing an action's messages, so the
  // status read again when the action ends sees the new value.
  ServiceStatus status = ServiceStatus::NotInstalled;
  // Counts service_status calls, so a test can show that ending an action reads the status exactly
  // once more.
  int status_asked = 0;
  struct Started {
    ActionRequest request;
    // Optional so that a test can reset it, dropping the sender the way an action's thread does
    // when it ends early.
    std::optional<ActionSender> tx;
  };
  // A deque keeps references to earlier entries valid while later ones are pushed at the back.
  std::deque<Started> started;
  // When set, run refuses the request. The sender is then destroyed as run returns, so the state's
  // receiver finds its channel closed.
  bool thread_fails = false;

  // Each lambda captures this, so the FakeSystem must outlive every state built from these
  // services. The fixture owns it for the whole test.
  SettingsServices services() {
    SettingsServices s;
    s.gates = [this] { return gate_hosts; };
    s.service_status = [this] {
      ++status_asked;
      return status;
    };
    s.run = [this](ActionRequest r, ActionSender tx) {
      if (thread_fails) return false;
      started.push_back({std::move(r), std::move(tx)});
      return true;
    };
    return s;
  }
  // Needs at least one recorded action whose sender has not been reset.
  ActionSender& last_tx() { return *started.back().tx; }
};

class SettingsStateTest : public ::testing::Test {
 protected:
  // A fresh state on each call: no stored credentials, device id "dev-1", and the status sys holds
  // at that moment.
  SettingsState state() { return initial_settings_state(std::nullopt, "dev-1", sys.status, sys.services()); }
  FakeSystem sys;
};

// The cases fit max(120, available − 172) for Installed and Running, and max(120, available) for
// NotInstalled. For example, 292 − 172 = 120 meets the floor exactly, and 200 − 172 = 28 is raised
// to 120.
TEST(SettingsRules, InstallButtonWidthByServiceStatus) {
  const struct {
    float available;
    ServiceStatus status;
    float want;
  } cases[] = {
      {432, ServiceStatus::NotInstalled, 432}, {432, ServiceStatus::Running, 260},
      {432, ServiceStatus::Installed, 260},    {292, ServiceStatus::Running, 120},  // exactly the floor
      {200, ServiceStatus::Installed, 120},                                         // never narrower than 120
      {100, ServiceStatus::NotInstalled, 120},
  };
  for (const auto& c : cases)
    EXPECT_EQ(install_button_width(c.available, c.status), c.want) << c.available << " " << static_cast<int>(c.status);
}

// clean_code is expected to drop every character that is not an ASCII 0–9 and keep at most the
// first six. is_six_digit_code is expected to accept exactly six ASCII digits.
TEST(SettingsRules, CodeFieldKeepsTheFirstSixAsciiDigits) {
  const struct {
    std::string typed, shown;
    bool six;
  } cases[] = {
      {"123456", "123456", true},
      {"12a3 4-5", "12345", false},
      {"1234567890", "123456", true},
      {" 0 0 0 0 0 0 0", "000000", true},
      {"abc", "", false},
      {"", "", false},
      {"١٢٣٤٥٦", "", false},        // digits of other scripts are not ASCII digits
      {"１２３４５６", "", false},  // nor are full-width ones
      {"12\n34\t56", "123456", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_code(c.typed), c.shown) << c.typed;
    // The six-digit check is applied to the cleaned text, the way the dialog uses it.
    EXPECT_EQ(is_six_digit_code(clean_code(c.typed)), c.six) << c.typed;
  }
  // The raw checks: no trimming and no cleaning, so a letter, a leading blank or a seventh digit
  // each fails.
  EXPECT_FALSE(is_six_digit_code("12345a"));
  EXPECT_FALSE(is_six_digit_code(" 123456"));
  EXPECT_FALSE(is_six_digit_code("1234567"));
}

// Each 8-bit channel is halved, with .5 rounded up. For example, 0xE5 = 229 gives 114.5, which
// rounds to 115 = 0x73; 0xFF gives 127.5, which rounds to 0x80; 0x01 gives 0.5, which rounds to
// 0x01.
TEST(SettingsRules, DisabledLabelsHalveEachChannelRoundingHalfUp) {
  const struct {
    uint32_t in, out;
  } cases[] = {{0xE56A5A, 0x73352D}, {0x4AD288, 0x256944}, {0xA7ABB3, 0x54565A},
               {0x000000, 0x000000}, {0xFFFFFF, 0x808080}, {0x010101, 0x010101}};
  for (const auto& c : cases) EXPECT_EQ(halved_colour(c.in), c.out) << std::hex << c.in;
}

// NotInstalled and Installed share the fill and border; Running has its own green fill and border.
TEST(SettingsRules, StatusCardByServiceStatus) {
  const struct {
    ServiceStatus status;
    std::string title, subtitle;
    uint32_t dot, title_colour, fill, border;
  } cases[] = {
      {ServiceStatus::NotInstalled, "서비스 상태 미설치", "설치/적용을 누르면 원격 대기가 시작됩니다", 0x7C8088,
       0xA7ABB3, 0x20232A, 0x333740},
      {ServiceStatus::Running, "서비스 상태 실행 중", "다른 PC에서 이 PC로 접속할 수 있습니다", 0x4AD288, 0x4AD288,
       0x142A1C, 0x2C5A38},
      {ServiceStatus::Installed, "서비스 상태 중지됨", "서비스를 시작하면 접속 대기 상태가 됩니다", 0xE5A04B, 0xE5A04B,
       0x20232A, 0x333740},
  };
  for (const auto& c : cases) {
    const StatusCardLook look = status_card_look(c.status);
    EXPECT_EQ(look.title, c.title);
    EXPECT_EQ(look.subtitle, c.subtitle);
    EXPECT_EQ(look.dot, c.dot) << c.title;
    EXPECT_EQ(look.title_colour, c.title_colour) << c.title;
    EXPECT_EQ(look.fill, c.fill) << c.title;
    EXPECT_EQ(look.border, c.border) << c.title;
  }
}

// The password is never restored. An empty alias falls back to default_pc_name(). The
// stored-settings notice appears only when the stored password is non-empty. The device id comes
// from the argument, not from the stored credentials.
TEST_F(SettingsStateTest, OpensWithWhatIsStored) {
  const struct {
    const char* name;
    std::optional<Creds> stored;
    std::string login, pc_name, token, status;
  } cases[] = {
      {"none", std::nullopt, "", default_pc_name(), "", ""},
      {"with a password", Creds{"user01", "pw", "거실 PC", "dev-1", "gate.example", "tok-9"}, "user01", "거실 PC",
       "tok-9", kStoredSettingsNotice},
      {"empty alias", Creds{"user01", "pw", "", "dev-1", "", ""}, "user01", default_pc_name(), "",
       kStoredSettingsNotice},
      {"no password", Creds{"user01", "", "서재", "dev-1", "", "tok"}, "user01", "서재", "tok", ""},
  };
  for (const auto& c : cases) {
    // Set before each case, so every state opens as Installed.
    sys.status = ServiceStatus::Installed;
    SettingsState st = initial_settings_state(c.stored, "dev-7", sys.status, sys.services());
    EXPECT_EQ(st.login_id, c.login) << c.name;
    EXPECT_EQ(st.password, "") << c.name;  // never filled from storage
    EXPECT_EQ(st.pc_name, c.pc_name) << c.name;
    EXPECT_EQ(st.device_token, c.token) << c.name;
    EXPECT_EQ(st.status_text, c.status) << c.name;
    EXPECT_FALSE(st.status_is_error) << c.name;
    EXPECT_EQ(st.device_id, "dev-7") << c.name;
    EXPECT_EQ(st.service_status, ServiceStatus::Installed) << c.name;
    // A new state has no action running and no dialog or drag pending.
    EXPECT_FALSE(st.busy || st.receiver || st.pc_name_dialog || st.code_dialog || st.drag_requested) << c.name;
  }
}

// The ID must be non-blank once trimmed. The password only has to be non-empty, so "   " passes
// and is sent unchanged. The PC name is sent trimmed.
TEST_F(SettingsStateTest, InstallCheckNeedsAnIdAndAPasswordAsTyped) {
  const struct {
    std::string login, password;
    bool starts;
  } cases[] = {
      {"", "pw", false}, {"   \t", "pw", false}, {"user01", "", false}, {" user01 ", "   ", true}, {"u", " p ", true},
  };
  for (const auto& c : cases) {
    sys.started.clear();
    SettingsState st = state();
    st.login_id = c.login;
    st.password = c.password;
    st.device_token = "tok";
    st.pc_name = " 거실 PC ";
    start_install_check(st);
    if (!c.starts) {
      EXPECT_EQ(st.status_text, "아이디와 비밀번호를 입력하세요.") << c.login;
      EXPECT_TRUE(st.status_is_error);
      EXPECT_FALSE(st.busy);
      EXPECT_TRUE(sys.started.empty());
      continue;
    }
    ASSERT_EQ(sys.started.size(), 1u);
    const auto* in = std::get_if<InstallCheckInputs>(&sys.started[0].request);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->login_id, drovane::base::trim_white_space(c.login));
    EXPECT_EQ(in->password, c.password);  // unchanged, blanks and all
    EXPECT_EQ(in->gates, sys.gate_hosts);
    EXPECT_EQ(in->device_token, "tok");
    EXPECT_EQ(in->device_id, "dev-1");
    EXPECT_EQ(in->pc_name, "거실 PC");
    EXPECT_TRUE(st.busy);
    EXPECT_TRUE(st.receiver.has_value());
    EXPECT_EQ(st.status_text, "로그인 확인 중...");
    EXPECT_FALSE(st.status_is_error);
  }
}

// The index is the alternative's position in the ActionRequest variant: start 3, stop 4, delete 5.
TEST_F(SettingsStateTest, StartersRefuseWhileBusyAndShowTheirProgress) {
  const struct {
    void (*starter)(SettingsState&);
    const char* progress;
    size_t index;
  } cases[] = {{start_service, "서비스 시작 중...", 3},
               {stop_service, "서비스 중지 중...", 4},
               {delete_service, "서비스 제거 중...", 5}};
  for (const auto& c : cases) {
    sys.started.clear();
    SettingsState st = state();
    c.starter(st);
    ASSERT_EQ(sys.started.size(), 1u);
    EXPECT_EQ(sys.started[0].request.index(), c.index);
    EXPECT_EQ(st.status_text, c.progress);
    EXPECT_TRUE(st.busy);
    // A second click of any button while this runs starts nothing.
    for (const auto& other : cases) other.starter(st);
    st.login_id = "u";
    st.password = "p";
    // Even with both fields filled, the install check is refused while busy, and the progress text
    // stays.
    start_install_check(st);
    EXPECT_EQ(sys.started.size(), 1u);
    EXPECT_EQ(st.status_text, c.progress);
  }
}

// Both messages are queued before a single apply. They are applied in order: Info sets the text,
// then the final ServiceStatus ends the action, clears busy, drops the receiver and reads the
// status again.
TEST_F(SettingsStateTest, MessagesOfOneFrameApplyInOrder) {
  SettingsState st = state();
  start_service(st);
  sys.status = ServiceStatus::Running;
  sys.last_tx().send(M::Info{"서비스를 시작했습니다."});
  sys.last_tx().send(M::ServiceStatus{ServiceStatus::Running});
  // Snapshot of the count, taken before the apply.
  const int asked = sys.status_asked;
  EXPECT_TRUE(apply_action_messages(st));
  EXPECT_EQ(st.status_text, "서비스를 시작했습니다.");
  EXPECT_FALSE(st.status_is_error);
  EXPECT_EQ(st.service_status, ServiceStatus::Running);
  EXPECT_FALSE(st.busy);
  EXPECT_FALSE(st.receiver);
  EXPECT_EQ(sys.status_asked, asked + 1);   // asked again at the end
  // Returns false once no receiver is left to read.
  EXPECT_FALSE(apply_action_messages(st));  // nothing waits any more
}

// An Error message is final: it ends the action just as a status message does, and the receiver is
// dropped with it.
TEST_F(SettingsStateTest, ErrorEndsTheActionAndItsLaterMessagesAreLost) {
  SettingsState st = state();
  stop_service(st);
  sys.status = ServiceStatus::Installed;
  // The text is shown exactly as sent, repeated prefix included.
  sys.last_tx().send(M::Error{"중지 실패: 중지 실패: x"});
  apply_action_messages(st);
  EXPECT_EQ(st.status_text, "중지 실패: 중지 실패: x");
  EXPECT_TRUE(st.status_is_error);
  EXPECT_FALSE(st.busy);
  EXPECT_FALSE(st.receiver);
  // The status shown is current all the same: it was asked again.
  EXPECT_EQ(st.service_status, ServiceStatus::Installed);
  // send reports false because the receiver is gone; the message never reaches the state.
  EXPECT_FALSE(sys.last_tx().send(M::ServiceStatus{ServiceStatus::Running}));
  apply_action_messages(st);
  EXPECT_EQ(st.service_status, ServiceStatus::Installed);
}

TEST_F(SettingsStateTest, EachFinalMessageOpensOrClosesWhatItShould) {
  // AccountChecked: the PC-name dialog with the proposed name.
  SettingsState st = state();
  st.login_id = "user01";
  st.password = "pw";
  start_install_check(st);
  sys.last_tx().send(M::AccountChecked{"서재 PC"});
  apply_action_messages(st);
  EXPECT_EQ(st.pc_name_dialog, "서재 PC");
  EXPECT_EQ(st.status_text, "이 PC의 이름을 확인하세요.");
  EXPECT_FALSE(st.busy);
  EXPECT_FALSE(st.receiver);

  // OtpRequired: the code dialog, empty, and the hint; a dialog already open
  // takes the new text.
  st.code_dialog = "12";
  // The previous action ended on AccountChecked, and the ID and password are still set, so this
  // check starts.
  start_install_check(st);
  sys.last_tx().send(M::OtpRequired{"k***@example.com"});
  apply_action_messages(st);
  EXPECT_EQ(st.code_dialog, "");
  EXPECT_EQ(st.email_hint, "k***@example.com");
  EXPECT_EQ(st.status_text, "이메일로 보낸 인증 코드를 입력하세요.");
  EXPECT_FALSE(st.busy);

  // Installed: the password field is emptied, the rest stays.
  pc_name_dialog_closed(st, true, "서재 PC");
  sys.status = ServiceStatus::Running;
  sys.last_tx().send(M::Info{"서비스 등록·시작 중..."});
  sys.last_tx().send(M::Installed{});
  apply_action_messages(st);
  EXPECT_EQ(st.status_text, "설치 완료! 이 PC가 원격 대기 상태입니다.");
  EXPECT_EQ(st.password, "");
  EXPECT_EQ(st.login_id, "user01");
  EXPECT_EQ(st.service_status, ServiceStatus::Running);
  EXPECT_FALSE(st.busy);
}

// Applying OtpVerified stores the token, closes the code dialog and, in the same apply, starts a
// new install check with the trimmed ID.
TEST_F(SettingsStateTest, VerifiedCodeStartsTheInstallCheckAgainAtOnceWithTheToken) {
  SettingsState st = state();
  st.login_id = " user01 ";
  st.password = "pw";
  st.code_dialog = "123456";
  // A valid six-digit code starts the OTP check, which is the first recorded action.
  code_dialog_closed(st, true, "123456");
  ASSERT_EQ(sys.started.size(), 1u);
  sys.last_tx().send(M::OtpVerified{"tok-new"});
  apply_action_messages(st);
  EXPECT_EQ(st.device_token, "tok-new");
  EXPECT_FALSE(st.code_dialog);
  // The install check that was started by the OtpVerified message.
  ASSERT_EQ(sys.started.size(), 2u);
  const auto* in = std::get_if<InstallCheckInputs>(&sys.started[1].request);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->device_token, "tok-new");
  EXPECT_EQ(in->login_id, "user01");
  // The status then reads the new check's progress; the new action runs.
  EXPECT_EQ(st.status_text, "로그인 확인 중...");
  EXPECT_TRUE(st.busy);
  EXPECT_TRUE(st.receiver);
  sys.last_tx().send(M::AccountChecked{"거실"});
  apply_action_messages(st);
  EXPECT_EQ(st.pc_name_dialog, "거실");
}

// busy is set before run is called, so even a refused start leaves the window busy until the next
// apply finds the channel closed.
TEST_F(SettingsStateTest, AnActionThatEndsWithoutItsFinalMessageFreesTheWindow) {
  // No thread could be started: the sender went with the request.
  SettingsState st = state();
  sys.thread_fails = true;
  delete_service(st);
  EXPECT_TRUE(st.busy);
  // True because the closed channel counts as something applied: the action is ended.
  EXPECT_TRUE(apply_action_messages(st));
  EXPECT_FALSE(st.busy);
  EXPECT_FALSE(st.receiver);

  // The action's thread ended half-way (its sender dropped after progress).
  sys.thread_fails = false;
  // Starts a register action with the thread working this time.
  pc_name_dialog_closed(st, true, "x");
  sys.last_tx().send(M::Info{"서비스 등록·시작 중..."});
  // Dropping the sender after one progress message ends the action. The last progress text stays
  // as the status.
  sys.started.back().tx.reset();
  apply_action_messages(st);
  EXPECT_FALSE(st.busy);
  EXPECT_EQ(st.status_text, "서비스 등록·시작 중...");
}

// The alias and the ID are trimmed, tab included. The password is passed unchanged. The gate field
// is left empty, and the gate hosts come from the services.
TEST_F(SettingsStateTest, PcNameDialogClosing) {
  SettingsState st = state();
  st.login_id = "  user01 ";
  st.password = " pw ";
  st.device_token = "tok";
  pc_name_dialog_closed(st, true, "  거실 PC \t");
  EXPECT_EQ(st.pc_name, "거실 PC");
  ASSERT_EQ(sys.started.size(), 1u);
  const auto* in = std::get_if<RegisterInputs>(&sys.started[0].request);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->alias, "거실 PC");
  EXPECT_EQ(in->login_id, "user01");
  EXPECT_EQ(in->password, " pw ");
  EXPECT_EQ(in->device_id, "dev-1");
  EXPECT_EQ(in->gate, "");
  EXPECT_EQ(in->device_token, "tok");
  EXPECT_EQ(in->gates, sys.gate_hosts);
  EXPECT_EQ(st.status_text, "자격 저장 중...");

  // Confirmed while another action runs: the name is dropped.
  pc_name_dialog_closed(st, true, "다른 이름");
  EXPECT_EQ(st.pc_name, "거실 PC");
  EXPECT_EQ(sys.started.size(), 1u);

  // Cancel only says so, busy or not.
  pc_name_dialog_closed(st, false, "x");
  EXPECT_EQ(st.status_text, "설치를 취소했습니다.");
  EXPECT_FALSE(st.status_is_error);
  EXPECT_EQ(st.login_id, "  user01 ");
  EXPECT_EQ(st.password, " pw ");
}

// Blanks around the code are dropped before the check, so " 123456 " starts one and sends
// "123456". Anything shorter or holding a letter is refused with an error.
TEST_F(SettingsStateTest, CodeDialogClosing) {
  const struct {
    std::string code;
    bool starts;
  } cases[] = {{"123456", true}, {" 123456 ", true}, {"12345", false}, {"12345a", false}, {"", false}};
  for (const auto& c : cases) {
    sys.started.clear();
    SettingsState st = state();
    st.login_id = "user01";
    st.password = "pw";
    // With a blank PC-name field, the OTP request carries default_pc_name() as the device name.
    st.pc_name = "  ";
    code_dialog_closed(st, true, c.code);
    if (!c.starts) {
      EXPECT_EQ(st.status_text, "6자리 인증 코드를 입력하세요.") << c.code;
      EXPECT_TRUE(st.status_is_error);
      EXPECT_FALSE(st.busy);
      EXPECT_TRUE(sys.started.empty());
      continue;
    }
    ASSERT_EQ(sys.started.size(), 1u);
    const auto* in = std::get_if<OtpCheckInputs>(&sys.started[0].request);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->code, "123456");
    EXPECT_EQ(in->device_name, default_pc_name());  // the PC-name field is blank
    EXPECT_EQ(in->device_id, "dev-1");
    EXPECT_EQ(st.status_text, "2차 인증 확인 중...");
  }
  // Cancelling needs no valid code and sets a plain, non-error status.
  SettingsState st = state();
  code_dialog_closed(st, false, "123");
  EXPECT_EQ(st.status_text, "2차 인증을 취소했습니다.");
  EXPECT_FALSE(st.status_is_error);
}

}  // namespace
