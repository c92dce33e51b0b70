// The settings actions against the test gate on 127.0.0.1 and 127.0.0.2
// (port 9443, own network namespace): the install check's walk over the
// gates and its device-list rules, the e-mailed code, the rename at install,
// and a real installation whose daemon registers with the gate.
#include <fstream>

#include "drovane/testing/gate_setup.h"
#include "settings/pc_name.h"
#include "settings_fixture.h"

using namespace drovane::service;
using namespace drovane::service::settings_test;
using drovane::testing::TestGateProcess;
using json = nlohmann::json;
using M = ActionMsg;

namespace {

// Gate script helpers: send is an action that sends a message to the client, rule pairs a match
// with its actions, and type_is matches on the "type" field.
json send(json msg) { return {{"send", std::move(msg)}}; }
json rule(json match, json actions) { return {{"match", std::move(match)}, {"actions", std::move(actions)}}; }
json type_is(const char* t) { return {{"type", t}}; }
// A successful login answer for user 7 with two seats. device_token is added only when one is
// given, so login_ok() tests an answer that has none.
json login_ok(std::optional<std::string> token = std::nullopt) {
  json m = {{"type", "login_ok"},
            {"user_id", 7},
            {"display_name", "김철수"},
            {"seat_count", 2},
            {"in_use_slots", json::array()}};
  if (token) m["device_token"] = *token;
  return send(m);
}
json device(const std::string& id, const std::string& alias) {
  return {{"device_id", id}, {"alias", alias}, {"busy", false}};
}
// The limit is a json value so a case can pass nullptr for "no limit known".
json device_list(json devices, json limit) {
  return send({{"type", "device_list_result"}, {"devices", std::move(devices)}, {"device_limit", std::move(limit)}});
}

// The id the actions send as this PC's own; DeviceListRules places it in a list to mark this PC.
const std::string kDeviceId = "dev-this-pc";

// Adds real test gates to SettingsTest. The fake launchctl stays in use unless use_real_launchctl
// switches it.
class SettingsGate : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    ASSERT_EQ(std::getenv("DROVANE_IN_NETNS"), std::string("1")) << "run through tests/tools/in-netns";
    fs::create_directories(dir_ / "ca");
  }

  // Only the real launchctl needs undoing. The result is ignored because the agent may already be
  // unloaded.
  void TearDown() override {
    // A test that stopped half-way leaves no supervisor or daemon behind.
    if (real_launchctl_) (void)run_launchctl({"bootout", agent_service_target()});
  }
  // Also records the switch, so TearDown knows to boot the agent out.
  void use_real_launchctl() {
    set_launchctl_program(DROVANE_LAUNCHCTL);
    real_launchctl_ = true;
  }

  // Gates live in gates_ until a test clears it. Each gate's CA is trusted so the client accepts
  // its certificate, and all of them share dir_/ca.
  TestGateProcess& start_gate(const std::string& host, json script) {
    gates_.push_back(std::make_unique<TestGateProcess>(
        drovane::testing::gate_options(std::move(script), host, (dir_ / "ca").string())));
    drovane::testing::trust_gate_ca(gates_.back()->ca_pem());
    return *gates_.back();
  }
  // Trusts a CA with no gate behind it, so the client's failure comes at connecting, as the "ws
  // connect" prefixes checked below show.
  void trust_ca_only() { drovane::testing::trust_gate_ca(TestGateProcess::make_ca(dir_ / "ca")); }

  // Filters the gate's received messages by their type field. A message without one counts as type
  // "" and so never matches.
  static std::vector<json> sent_of(const TestGateProcess& g, const std::string& type) {
    std::vector<json> out;
    for (auto& m : g.received_messages())
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
  // Connection numbers on which the client sent messages of this type.
  static std::vector<int> conns_of(const TestGateProcess& g, const std::string& type) {
    std::vector<int> out;
    for (const auto& e : g.events("recv"))
      if (json::parse(e.at("text").get<std::string>()).value("type", "") == type) out.push_back(e.at("conn"));
    return out;
  }

  // Asks both gates in order, with a padded ID, a padded password and an old token. The 15 s
  // answer limit is lowered only by tests that wait on a silent gate.
  Msgs install_check(std::string pc_name = "거실 PC", std::chrono::milliseconds limit = 15s) {
    auto in = capture_install_check({"127.0.0.1", "127.0.0.2"}, "  user01  ", " pw ", "tok-old", kDeviceId, pc_name);
    in.answer_limit = limit;
    return run_action([in](ActionSender tx) mutable { check_account_for_install(std::move(tx), std::move(in)); });
  }
  // The code is padded with spaces, so EmailCodeCheck can see it sent trimmed as "123456" along
  // with the trimmed name.
  Msgs otp_check(std::string code = " 123456 ") {
    auto in = capture_otp_check({"127.0.0.1", "127.0.0.2"}, "user01", "pw", code, "  거실 PC ", kDeviceId);
    return run_action([in](ActionSender tx) mutable { verify_otp_action(std::move(tx), std::move(in)); });
  }

  std::vector<std::unique_ptr<TestGateProcess>> gates_;
  bool real_launchctl_ = false;
};

}  // namespace

TEST_F(SettingsGate, FirstGateDownSecondAnswersAndGivesTheList) {
  auto& g2 = start_gate("127.0.0.2",
                        {{"rules", json::array({rule(type_is("login"), {login_ok()}),
                                                rule(type_is("device_list"), {device_list(json::array(), 3)})})}});
  // The list is empty and the limit is 3, so there is room and the name field comes back
  // unchanged.
  EXPECT_EQ(install_check(), (Msgs{M::AccountChecked{"거실 PC"}}));
  const auto logins = sent_of(g2, "login");
  ASSERT_EQ(logins.size(), 1u);
  // The ID trimmed, the password as typed, the token handed back.
  EXPECT_EQ(logins[0],
            (json{{"type", "login"}, {"login_id", "user01"}, {"password", " pw "}, {"device_token", "tok-old"}}));
  ASSERT_EQ(sent_of(g2, "device_list").size(), 1u);
  // device_list also carries the password untrimmed.
  EXPECT_EQ(sent_of(g2, "device_list")[0],
            (json{{"type", "device_list"}, {"login_id", "user01"}, {"password", " pw "}}));
  // Each request on a connection of its own.
  EXPECT_NE(conns_of(g2, "login"), conns_of(g2, "device_list"));
}

// A login_failed or error answer is the gate's own word, so the walk ends there and the second
// gate is never asked. The reason is shown exactly as sent, spaces included.
TEST_F(SettingsGate, ARefusalAtTheFirstGateStopsTheWalk) {
  const struct {
    json answer;
    std::string shown;
  } cases[] = {
      {send({{"type", "login_failed"}, {"reason", "아이디 또는 비밀번호가 올바르지 않습니다"}}),
       "아이디 또는 비밀번호가 올바르지 않습니다"},
      {send({{"type", "login_failed"}, {"reason", "계정이 잠겼습니다 (30분)"}, {"locked", true}}),
       "계정이 잠겼습니다 (30분)"},
      {send({{"type", "error"}, {"reason", " server busy "}}), " server busy "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // New gates for each case, so the message counts belong to that case alone.
    gates_.clear();
    auto& g1 = start_gate("127.0.0.1", {{"rules", json::array({rule(type_is("login"), {c.answer})})}});
    auto& g2 = start_gate("127.0.0.2", {{"rules", json::array({rule(type_is("login"), {login_ok()})})}});
    EXPECT_EQ(install_check(), (Msgs{M::Error{c.shown}}));
    EXPECT_EQ(sent_of(g1, "login").size(), 1u);
    EXPECT_TRUE(sent_of(g2, "login").empty());
    EXPECT_TRUE(sent_of(g1, "device_list").empty());
  }
}

TEST_F(SettingsGate, LoginFailuresThatAreNotTheGatesAnswer) {
  // No gate at all.
  trust_ca_only();
  // With no gate at all, the connection error is reported under the login prefix.
  Msgs msgs = install_check();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].get_if<M::Error>());
  EXPECT_TRUE(msgs[0].get_if<M::Error>()->text.starts_with("로그인 실패: signaling: ws connect: "))
      << describe_all(msgs);

  // A gate that closes, and one that never answers: both Signaling errors,
  // so the walk goes on; the last one is shown.
  auto& g1 =
      start_gate("127.0.0.1", {{"rules", json::array({rule(type_is("login"), {{{"close", {{"code", 1000}}}}})})}});
  auto& g2 = start_gate("127.0.0.2", {{"rules", json::array()}});
  EXPECT_EQ(install_check("x", 1500ms), (Msgs{M::Error{"로그인 실패: signaling: login timeout"}}));
  EXPECT_EQ(sent_of(g1, "login").size(), 1u);
  EXPECT_EQ(sent_of(g2, "login").size(), 1u);

  gates_.clear();
  // The order is reversed: the timeout comes first and the close last. "ws closed" being shown
  // confirms that the last gate's error is the one reported.
  start_gate("127.0.0.1", {{"rules", json::array()}});
  start_gate("127.0.0.2", {{"rules", json::array({rule(type_is("login"), {{{"close", {{"code", 1000}}}}})})}});
  EXPECT_EQ(install_check("x", 1500ms), (Msgs{M::Error{"로그인 실패: signaling: ws closed"}}));
}

TEST_F(SettingsGate, SecondFactorAsked) {
  // An unknown message type and a line that is not JSON come before login_otp_required, and the
  // client must pass over both.
  auto& g1 = start_gate(
      "127.0.0.1",
      {{"rules", json::array({rule(type_is("login"),
                                   {send({{"type", "ping_me"}}),
                                    {{"send_raw", "not json"}},
                                    send({{"type", "login_otp_required"}, {"email_masked", "k***@example.com"}})})})}});
  EXPECT_EQ(install_check(), (Msgs{M::OtpRequired{"k***@example.com"}}));
  // When a second factor is needed, the device list is not asked for.
  EXPECT_TRUE(sent_of(g1, "device_list").empty());
}

// This PC's place on the account's list decides: its alias at the gate, the
// device limit (only for a PC not yet on the list), or the name field.
TEST_F(SettingsGate, DeviceListRules) {
  // Three devices, none of them this PC.
  const json others3 = json::array({device("a", "A"), device("b", "B"), device("c", "C")});
  const std::string full3 =
      "이 계정에 등록할 수 있는 PC(최대 3대)가 모두 찼습니다.\n내 PC 목록에서 안 쓰는 PC를 지우거나 채널을 추가하세요.";
  // The limit case also holds over the limit, and its text names the gate's limit (2). Limit 0 has
  // its own text even with an empty list. This PC on a full list passes with its gate alias
  // untrimmed; a blank alias falls back to the name field. A refused or unreadable list does not
  // block, and an empty name field gives default_pc_name().
  const struct {
    const char* name;
    json list_answer;
    std::string pc_field;
    ActionMsg want;
  } cases[] = {
      {"limit reached", device_list(others3, 3), "거실 PC", M::Error{full3}},
      {"over the limit", device_list(others3, 2), "거실 PC",
       M::Error{"이 계정에 등록할 수 있는 PC(최대 2대)가 모두 찼습니다.\n내 PC 목록에서 안 쓰는 PC를 지우거나 채널을 "
                "추가하세요."}},
      {"limit 0", device_list(json::array(), 0), "거실 PC",
       M::Error{"이 계정은 고정형 PC를 등록할 수 없습니다.\n고객지원으로 문의하세요."}},
      {"this PC among the 3",
       device_list(json::array({device("a", "A"), device(kDeviceId, " 안방 PC "), device("c", "C")}), 3), "거실 PC",
       M::AccountChecked{" 안방 PC "}},
      {"this PC with a blank alias",
       device_list(json::array({device("a", "A"), device(kDeviceId, "  "), device("c", "C")}), 3), "거실 PC",
       M::AccountChecked{"거실 PC"}},
      {"room left", device_list(json::array({device("a", "A")}), 3), "거실 PC", M::AccountChecked{"거실 PC"}},
      {"no limit known", device_list(others3, nullptr), "거실 PC", M::AccountChecked{"거실 PC"}},
      {"list refused", send({{"type", "error"}, {"reason", "no list"}}), "거실 PC", M::AccountChecked{"거실 PC"}},
      {"list unreadable, empty name field", send({{"type", "device_list_result"}, {"devices", 5}}), "",
       M::AccountChecked{default_pc_name()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gates_.clear();
    start_gate("127.0.0.1", {{"rules", json::array({rule(type_is("login"), {login_ok()}),
                                                    rule(type_is("device_list"), {c.list_answer})})}});
    // 3 s is enough for a gate that does answer.
    EXPECT_EQ(install_check(c.pc_field, 3s), (Msgs{c.want}));
  }
}

TEST_F(SettingsGate, EmailCodeCheck) {
  const struct {
    const char* name;
    json answer;
    ActionMsg want;
  } cases[] = {
      {"accepted with a token", login_ok("tok-new"), M::OtpVerified{"tok-new"}},
      {"accepted without a token", login_ok(), M::OtpVerified{""}},
      {"wrong code", send({{"type", "login_otp_required"}, {"email_masked", "k***@example.com"}}),
       M::Error{"인증 코드가 올바르지 않습니다. 다시 시도하세요."}},
      {"refused", send({{"type", "login_failed"}, {"reason", "코드가 만료되었습니다"}}),
       M::Error{"코드가 만료되었습니다"}},
  };
  // Each case asserts the request too. It always carries trust_device true and kind "daemon", the
  // trimmed code and the trimmed name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gates_.clear();
    auto& g = start_gate("127.0.0.1", {{"rules", json::array({rule(type_is("verify_otp"), {c.answer})})}});
    EXPECT_EQ(otp_check(), (Msgs{c.want}));
    ASSERT_EQ(sent_of(g, "verify_otp").size(), 1u);
    EXPECT_EQ(sent_of(g, "verify_otp")[0], (json{{"type", "verify_otp"},
                                                 {"login_id", "user01"},
                                                 {"password", "pw"},
                                                 {"code", "123456"},
                                                 {"trust_device", true},
                                                 {"kind", "daemon"},
                                                 {"device_name", "거실 PC"},
                                                 {"device_id", kDeviceId}}));
  }
  gates_.clear();
  // Without a gate the prefix differs from the login check's, which tells the two failures apart.
  trust_ca_only();
  const Msgs msgs = otp_check();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].get_if<M::Error>());
  EXPECT_TRUE(msgs[0].get_if<M::Error>()->text.starts_with("인증 실패: signaling: ws connect: ")) << describe_all(msgs);
}

// The rename is asked at the first gate that answers; its answer does not
// stop the installation.
TEST_F(SettingsGate, RegisterRenamesAtTheGateAndInstallsWhateverItSays) {
  // Whatever the rename answer, installation continues. In "silent" the wanted answer never comes,
  // so the action waits out answer_limit (1500 ms) first.
  const struct {
    const char* name;
    json answer;
  } cases[] = {
      {"renamed", send({{"type", "device_renamed"}, {"ok", true}})},
      {"refused", send({{"type", "device_renamed"}, {"ok", false}})},
      {"silent", send({{"type", "unrelated"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gates_.clear();
    launchctl_->clear_calls();
    auto& g2 = start_gate("127.0.0.2", {{"rules", json::array({rule(type_is("rename_device"), {c.answer})})}});
    // The alias is padded here and expected trimmed in the rename request.
    RegisterInputs in = capture_register({"127.0.0.1", "127.0.0.2"}, "user01", "pw", " 서재 PC ", kDeviceId, "");
    in.service_executable = "/opt/drovane/drovane-service";
    in.answer_limit = 1500ms;
    EXPECT_EQ(run_action([in](ActionSender tx) mutable { register_and_install_action(std::move(tx), std::move(in)); }),
              (Msgs{M::Info{"서비스 등록·시작 중..."}, M::Installed{}}));
    ASSERT_EQ(sent_of(g2, "rename_device").size(), 1u);
    EXPECT_EQ(sent_of(g2, "rename_device")[0], (json{{"type", "rename_device"},
                                                     {"login_id", "user01"},
                                                     {"password", "pw"},
                                                     {"device_id", kDeviceId},
                                                     {"alias", "서재 PC"}}));
    // The same launchctl calls occur in all three cases, which shows the answer changes nothing.
    EXPECT_EQ(launchctl_->calls(),
              (Calls{{"bootout", target()}, {"enable", target()}, {"bootstrap", gui_domain(), plist().string()}}));
  }
}

// The whole installation for real: drovane-launchctl loads the property
// list, the real drovane-service runs as the daemon and registers with the
// gate; stop, start and delete act on it.
TEST_F(SettingsGate, ARealInstallStartsTheDaemonWhichRegisters) {
  // These variables are set before the agent is loaded; the bootstrap address is the gate started
  // below.
  use_real_launchctl();
  setenv("DROVANE_BOOTSTRAP", "127.0.0.1", 1);
  setenv("DROVANE_NO_UPDATE", "1", 1);
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // The gate answers discover_gate with gate_unavailable and accepts renames.
  auto& g = start_gate(
      "127.0.0.1",
      {{"rules", json::array({rule(type_is("discover_gate"), {send({{"type", "gate_unavailable"}, {"reason", ""}})}),
                              rule(type_is("rename_device"), {send({{"type", "device_renamed"}, {"ok", true}})})})},
       {"devices", {{"user_id", 7}}}});
  auto registrations = [&] { return sent_of(g, "device_register").size(); };
  auto unregistrations = [&] { return sent_of(g, "device_unregister").size(); };
  // wait ignores the gate's argument and polls f for up to 90 s.
  auto wait = [&](auto f) { return g.wait_for([&](const auto&) { return f(); }, 90s); };

  RegisterInputs in = capture_register({"127.0.0.1"}, "user01", "pw-1", "거실 PC", kDeviceId, "");
  in.service_executable = DROVANE_SERVICE;
  Msgs msgs = run_action([in](ActionSender tx) mutable { register_and_install_action(std::move(tx), std::move(in)); });
  ASSERT_EQ(msgs, (Msgs{M::Info{"서비스 등록·시작 중..."}, M::Installed{}})) << describe_all(msgs);
  // Exactly one registration, from the daemon that the install started.
  ASSERT_TRUE(wait([&] { return registrations() == 1; }));
  // mac, local_ip and subnet_key are sent as null.
  EXPECT_EQ(sent_of(g, "device_register")[0], (json{{"type", "device_register"},
                                                    {"login_id", "user01"},
                                                    {"password", "pw-1"},
                                                    {"alias", "거실 PC"},
                                                    {"device_id", kDeviceId},
                                                    {"mac", nullptr},
                                                    {"local_ip", nullptr},
                                                    {"subnet_key", nullptr}}));
  EXPECT_EQ(is_agent_installed(), ServiceStatus::Running);

  // Stop: the daemon unregisters and ends; the agent stays installed.
  msgs = run_action([](ActionSender tx) { stop_service_action(std::move(tx)); });
  EXPECT_EQ(msgs, (Msgs{M::Info{"서비스를 중지했습니다."}, M::ServiceStatus{ServiceStatus::Installed}}))
      << describe_all(msgs);
  // The stop is seen at the gate as the daemon's unregistration.
  EXPECT_TRUE(wait([&] { return unregistrations() == 1; }));

  // Start: loaded again from the property list, registered again.
  msgs = run_action([](ActionSender tx) { start_service_action(std::move(tx)); });
  EXPECT_EQ(msgs, (Msgs{M::Info{"서비스를 시작했습니다."}, M::ServiceStatus{ServiceStatus::Running}}))
      << describe_all(msgs);
  // A second registration means a new daemon ran from the property list.
  EXPECT_TRUE(wait([&] { return registrations() == 2; }));

  // Delete: unloaded, nothing left but the device id.
  msgs = run_action([](ActionSender tx) { delete_service_action(std::move(tx)); });
  EXPECT_EQ(msgs, (Msgs{M::Info{"서비스를 제거하고 저장된 자격을 삭제했습니다."},
                        M::ServiceStatus{ServiceStatus::NotInstalled}}))
      << describe_all(msgs);
  EXPECT_TRUE(wait([&] { return unregistrations() == 2; }));
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(creds_path()));
  // After deletion launchctl print gives no value: launchd no longer knows the agent.
  EXPECT_EQ(run_launchctl({"print", agent_service_target()}).has_value(), false);
}
