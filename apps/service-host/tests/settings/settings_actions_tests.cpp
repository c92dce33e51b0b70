// Start, stop, delete and the local half of register and install, against a
// recording launchctl: the messages, their texts and the launchctl calls in
// order.
#include <fstream>
#include <thread>

#include "settings_fixture.h"

using namespace drovane::service;
using namespace drovane::service::settings_test;
using M = ActionMsg;

namespace {
const std::string kRunning = "gui/0/x = {\n\tstate = running\n}\n";
const std::string kStopped = "gui/0/x = {\n\tstate = not running\n}\n";
}  // namespace

TEST_F(SettingsTest, StartActionByTheAgentsState) {
  const struct {
    const char* name;
    bool plist;
    int print_code;
    std::string print_out;
    int step_code;  // of bootstrap or kickstart
    Msgs want;
    Calls calls;
  } cases[] = {
      {"not installed",
       false,
       113,
       "",
       0,
       {M::Error{"시작 실패: 설치되어 있지 않음"}, M::ServiceStatus{ServiceStatus::NotInstalled}},
       {print_call(), print_call()}},
      {"installed, not loaded",
       true,
       113,
       "",
       0,
       {M::Info{"서비스를 시작했습니다."}, M::ServiceStatus{ServiceStatus::Installed}},
       {print_call(), {"enable", target()}, {"bootstrap", gui_domain(), plist().string()}, print_call()}},
      {"bootstrap refused",
       true,
       113,
       "",
       5,
       {M::Error{"시작 실패: 시작 실패: refused"}, M::ServiceStatus{ServiceStatus::Installed}},
       {print_call(), {"enable", target()}, {"bootstrap", gui_domain(), plist().string()}, print_call()}},
      {"loaded, stopped",
       true,
       0,
       kStopped,
       0,
       {M::Info{"서비스를 시작했습니다."}, M::ServiceStatus{ServiceStatus::Installed}},
       {print_call(), {"kickstart", target()}, print_call()}},
      {"loaded, kickstart refused",
       true,
       0,
       kStopped,
       1,
       {M::Error{"시작 실패: 시작 실패: refused"}, M::ServiceStatus{ServiceStatus::Installed}},
       {print_call(), {"kickstart", target()}, print_call()}},
      {"running, no file",
       false,
       0,
       kRunning,
       0,
       {M::Info{"서비스를 시작했습니다."}, M::ServiceStatus{ServiceStatus::Running}},
       {print_call(), {"kickstart", target()}, print_call()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "home/Library");
    if (c.plist) make_plist();
    launchctl_->clear_calls();
    launchctl_->answer("print", c.print_code, c.print_out, c.print_code ? "Could not find service\n" : "");
    launchctl_->answer("bootstrap", c.step_code, "", c.step_code ? "refused\n" : "");
    launchctl_->answer("kickstart", c.step_code, "", c.step_code ? "refused\n" : "");
    EXPECT_EQ(run_action([](ActionSender tx) { start_service_action(std::move(tx)); }), c.want);
    EXPECT_EQ(launchctl_->calls(), c.calls);
  }
}

TEST_F(SettingsTest, StopActionUnloadsOnlyALoadedAgent) {
  // Not loaded: nothing to stop, and no bootout.
  EXPECT_EQ(run_action([](ActionSender tx) { stop_service_action(std::move(tx)); }),
            (Msgs{M::Info{"서비스를 중지했습니다."}, M::ServiceStatus{ServiceStatus::NotInstalled}}));
  EXPECT_EQ(launchctl_->calls(), (Calls{print_call(), print_call()}));

  make_plist();
  launchctl_->clear_calls();
  launchctl_->answer("print", 0, kRunning);
  EXPECT_EQ(run_action([](ActionSender tx) { stop_service_action(std::move(tx)); }),
            (Msgs{M::Info{"서비스를 중지했습니다."}, M::ServiceStatus{ServiceStatus::Running}}));
  EXPECT_EQ(launchctl_->calls(), (Calls{print_call(), {"bootout", target()}, print_call()}));

  launchctl_->answer("print", 0, kStopped);
  launchctl_->answer("bootout", 1, "", "Boot-out failed: 5: Input/output error\n");
  EXPECT_EQ(run_action([](ActionSender tx) { stop_service_action(std::move(tx)); }),
            (Msgs{M::Error{"중지 실패: 중지 실패: Boot-out failed: 5: Input/output error"},
                  M::ServiceStatus{ServiceStatus::Installed}}));
}

TEST_F(SettingsTest, DeleteRemovesTheAgentAndTheCredentials) {
  // Nothing installed: the removal has nothing to do and says so.
  launchctl_->answer("bootout", 3, "", "Boot-out failed: not loaded\n");
  EXPECT_EQ(
      run_action([](ActionSender tx) { delete_service_action(std::move(tx)); }),
      (Msgs{M::Info{"서비스를 제거하고 저장된 자격을 삭제했습니다."}, M::ServiceStatus{ServiceStatus::NotInstalled}}));

  // Installed and loaded: unloaded, file and credentials gone, device id kept.
  make_plist();
  ASSERT_TRUE(save_creds({"user01", "pw", "거실", "dev-1", "", ""}));
  launchctl_->clear_calls();
  launchctl_->answer("bootout", 0);
  EXPECT_EQ(
      run_action([](ActionSender tx) { delete_service_action(std::move(tx)); }),
      (Msgs{M::Info{"서비스를 제거하고 저장된 자격을 삭제했습니다."}, M::ServiceStatus{ServiceStatus::NotInstalled}}));
  EXPECT_EQ(launchctl_->calls(), (Calls{{"bootout", target()}, print_call()}));
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(creds_path()));
  EXPECT_TRUE(fs::exists(device_id_path()));
}

// A removal that failed says so (the window must not show success while the
// daemon still runs or the files stay).
TEST_F(SettingsTest, DeleteReportsTheStepsThatFailed) {
  ASSERT_TRUE(save_creds({"user01", "pw", "거실", "dev-1", "", ""}));
  make_plist();
  launchctl_->answer("bootout", 1, "", "Boot-out failed: 1: Operation not permitted\n");
  launchctl_->answer("print", 0, kRunning);
  EXPECT_EQ(run_action([](ActionSender tx) { delete_service_action(std::move(tx)); }),
            (Msgs{M::Error{"제거 실패: Boot-out failed: 1: Operation not permitted"},
                  M::ServiceStatus{ServiceStatus::Running}}));
  // The other steps were still taken.
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(fs::exists(creds_path()));

  // A property list that cannot be removed (here a folder with something in it).
  launchctl_->answer("bootout", 0);
  launchctl_->answer("print", 113, "", "Could not find service\n");
  fs::create_directories(plist() / "inside");
  const Msgs msgs = run_action([](ActionSender tx) { delete_service_action(std::move(tx)); });
  ASSERT_EQ(msgs.size(), 2u) << describe_all(msgs);
  EXPECT_EQ(msgs[0], M(M::Error{fmt::format("제거 실패: {} 삭제 실패: Directory not empty", plist().string())}));
  EXPECT_EQ(msgs[1], M(M::ServiceStatus{ServiceStatus::Installed}));
}

namespace {

// No gate listens on port 1 of this machine: the rename fails at once.
RegisterInputs register_inputs(const fs::path& exe) {
  RegisterInputs in = capture_register({"127.0.0.1"}, "  user01 ", "pw 1", "  거실 PC ", "dev-42", "tok-9");
  in.port = 1;
  in.service_executable = exe;
  return in;
}

}  // namespace

TEST_F(SettingsTest, RegisterAndInstallWritesCredentialsAndPropertyListThenStartsTheAgent) {
  const fs::path exe = "/opt/R&D/drovane-service";
  const Msgs msgs = run_action([in = register_inputs(exe)](ActionSender tx) mutable {
    register_and_install_action(std::move(tx), std::move(in));
  });
  EXPECT_EQ(msgs, (Msgs{M::Info{"서비스 등록·시작 중..."}, M::Installed{}})) << describe_all(msgs);
  // bootout first (the agent may not be loaded), then enable and bootstrap.
  EXPECT_EQ(launchctl_->calls(),
            (Calls{{"bootout", target()}, {"enable", target()}, {"bootstrap", gui_domain(), plist().string()}}));
  std::ifstream in(plist());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, agent_plist_text(exe));
  EXPECT_NE(text.find("<string>/opt/R&amp;D/drovane-service</string>"), std::string::npos);
  auto creds = load_creds();
  ASSERT_TRUE(creds && *creds);
  EXPECT_EQ(**creds, (Creds{"user01", "pw 1", "거실 PC", "dev-42", "", "tok-9"}));
}

TEST_F(SettingsTest, RegisterAndInstallFailures) {
  // Credentials that cannot be saved: nothing else happens.
  RegisterInputs bad = register_inputs("/opt/d/drovane-service");
  bad.alias = "two\nlines";
  Msgs msgs =
      run_action([bad](ActionSender tx) mutable { register_and_install_action(std::move(tx), std::move(bad)); });
  ASSERT_EQ(msgs.size(), 1u) << describe_all(msgs);
  ASSERT_TRUE(msgs[0].get_if<M::Error>());
  EXPECT_TRUE(msgs[0].get_if<M::Error>()->text.starts_with("자격 저장 실패: ")) << describe_all(msgs);
  EXPECT_TRUE(launchctl_->calls().empty());
  EXPECT_FALSE(fs::exists(creds_path()));

  // launchd refuses: the credentials and the property list stay.
  launchctl_->answer("bootstrap", 5, "", "Bootstrap failed: 5: Input/output error\n");
  msgs = run_action([in = register_inputs("/opt/d/drovane-service")](ActionSender tx) mutable {
    register_and_install_action(std::move(tx), std::move(in));
  });
  EXPECT_EQ(msgs, (Msgs{M::Info{"서비스 등록·시작 중..."},
                        M::Error{"서비스 설치 실패: 시작 실패: Bootstrap failed: 5: Input/output error"}}))
      << describe_all(msgs);
  EXPECT_TRUE(fs::exists(creds_path()));
  EXPECT_TRUE(fs::exists(plist()));

  // The folder for the property list cannot be made.
  fs::remove_all(dir_ / "home/Library/LaunchAgents");
  std::ofstream(dir_ / "home/Library/LaunchAgents") << "a file in the way";
  launchctl_->clear_calls();
  msgs = run_action([in = register_inputs("/opt/d/drovane-service")](ActionSender tx) mutable {
    register_and_install_action(std::move(tx), std::move(in));
  });
  ASSERT_EQ(msgs.size(), 2u) << describe_all(msgs);
  // The system's own words follow; which of them depends on how the C++
  // library walks the folders (a file where a folder should be).
  const std::string prefix =
      fmt::format("서비스 설치 실패: {} 생성 실패: ", (dir_ / "home/Library/LaunchAgents").string());
  const auto* failed = msgs[1].get_if<M::Error>();
  ASSERT_TRUE(failed) << describe_all(msgs);
  EXPECT_TRUE(failed->text == prefix + std::make_error_code(std::errc::not_a_directory).message() ||
              failed->text == prefix + std::make_error_code(std::errc::file_exists).message())
      << failed->text;
  EXPECT_TRUE(launchctl_->calls().empty());
}

// The texts for logs and test failures never carry the device token.
TEST(ActionChannel, DescriptionsHideTheDeviceToken) {
  const struct {
    ActionMsg msg;
    const char* text;
  } cases[] = {
      {M::OtpVerified{"tok-secret-1"}, "OtpVerified(with token)"},
      {M::OtpVerified{""}, "OtpVerified(without token)"},
      {M::Error{"시작 실패: 설치되어 있지 않음"}, "Error(시작 실패: 설치되어 있지 않음)"},
      {M::ServiceStatus{ServiceStatus::Installed}, "ServiceStatus(2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.msg), c.text);
}

TEST(ActionChannel, SendsFailOnceTheWindowDroppedTheReceiver) {
  auto [tx, rx] = make_action_channel();
  EXPECT_TRUE(tx.send(M::Info{"a"}));
  EXPECT_EQ(rx.try_recv(), std::optional<M>(M::Info{"a"}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_FALSE(rx.disconnected());
  { ActionReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send(M::Info{"b"}));  // dropped without waiting

  auto [tx2, rx2] = make_action_channel();
  tx2.send(M::Installed{});
  { ActionSender ended = std::move(tx2); }
  // What was sent before the end is still there; then the channel is done.
  EXPECT_FALSE(rx2.disconnected());
  EXPECT_EQ(rx2.try_recv(), std::optional<M>(M::Installed{}));
  EXPECT_TRUE(rx2.disconnected());
}

TEST(ActionChannel, ActionsRunOffTheCallersThread) {
  auto [tx, rx] = make_action_channel();
  std::thread::id ran_on;
  ASSERT_TRUE(start_action([&ran_on, tx = std::move(tx)]() mutable {
    ran_on = std::this_thread::get_id();
    tx.send(M::Info{"done"});
  }));
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 30s), std::optional<M>(M::Info{"done"}));
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 30s), std::nullopt);  // ended
  EXPECT_NE(ran_on, std::this_thread::get_id());
}
