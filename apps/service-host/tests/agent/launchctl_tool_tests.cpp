// drovane-launchctl's parts that run in-process: service targets, the job
// record, the print text, and the hand-over to the user's systemd manager
// (against a recording systemctl).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/launch_agent.h"
#include "drovane/testing/files.h"
#include "fake_tools.h"
#include "launchctl/launchctl_tool.h"
#include "launchctl/systemd_domain.h"

using namespace drovane::service;
using namespace drovane::service::launchctl;
using drovane::service::testing::FakeTool;
namespace fs = std::filesystem;

// parse_domain accepts "gui/" followed by decimal digits, zero included, and nothing after them.
// parse_service_target also needs exactly one label after the domain. Because a label cannot
// contain "/", both "a/b" and "../x" are refused.
TEST(LaunchctlTool, ServiceTargetsAndDomains) {
  EXPECT_EQ(parse_domain("gui/501"), std::optional<uid_t>(501));
  EXPECT_EQ(parse_domain("gui/0"), std::optional<uid_t>(0));
  for (const char* bad : {"gui/", "gui/x", "gui/5x", "user/501", "gui/-1", "gui/501/"})
    EXPECT_FALSE(parse_domain(bad)) << bad;
  auto t = parse_service_target("gui/501/kr.co.quillbex.drovane.agent");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->uid, 501u);
  EXPECT_EQ(t->label, "kr.co.quillbex.drovane.agent");
  for (const char* bad : {"gui/501", "gui/501/", "gui/501/a/b", "gui/501/../x", "system/a", "gui/x/a"})
    EXPECT_FALSE(parse_service_target(bad)) << bad;
}

// Every field must survive record_to_json followed by record_from_json, including non-ASCII text
// and quotes inside arguments. Empty text, a non-object, missing or mistyped fields, or an unknown
// keep_alive value give std::nullopt.
TEST(LaunchctlTool, RecordsRoundTripAndBadRecordsAreRefused) {
  JobRecord r;
  r.plist = "/home/u/Library/LaunchAgents/a.b.plist";
  r.job = {"a.b", {"/bin/x", "--start", "한글 \"q\""}, true, KeepAlive::AfterFailure, 5};
  r.supervisor_pid = 1234;
  r.state = "running";
  r.pid = 1240;
  r.runs = 3;
  r.last_exit = "exit status: 1";
  EXPECT_EQ(record_from_json(record_to_json(r)), r);
  // With pid reset, the JSON carries a null pid, which must read back as an empty optional.
  r.pid.reset();
  EXPECT_EQ(record_from_json(record_to_json(r)), r);
  for (const char* bad :
       {"", "[]", "{}", "{\"plist\":1}", "not json",
        "{\"plist\":\"p\",\"label\":\"a\",\"arguments\":[],\"run_at_load\":true,\"keep_alive\":\"sometimes\","
        "\"throttle_interval\":1,\"supervisor_pid\":1,\"state\":\"x\",\"pid\":null,\"runs\":0,\"last_exit\":\"\"}"})
    EXPECT_EQ(record_from_json(bad), std::nullopt) << bad;
}

// launchctl's layout: "<target> = {", tab-indented lines, "}"; the state
// line is what the service host reads, and no value can break a line.
TEST(LaunchctlTool, PrintText) {
  JobRecord r;
  r.plist = "/h/Library/LaunchAgents/a.b.plist";
  r.job = {"a.b", {"/opt/d s/drovane-service", "--start"}, true, KeepAlive::AfterFailure, 5};
  r.state = "running";
  r.pid = 77;
  r.runs = 2;
  r.last_exit = "exit status: 3";
  // The third argument becomes the "kept by" line. The first argument is shown both as the program
  // and as the first entry of arguments.
  EXPECT_EQ(format_print("gui/501/a.b", r, "drovane-launchctl (pid 70)"),
            "gui/501/a.b = {\n"
            "\tactive count = 1\n"
            "\tpath = /h/Library/LaunchAgents/a.b.plist\n"
            "\tstate = running\n"
            "\n"
            "\tprogram = /opt/d s/drovane-service\n"
            "\targuments = {\n"
            "\t\t/opt/d s/drovane-service\n"
            "\t\t--start\n"
            "\t}\n"
            "\n"
            "\truns = 2\n"
            "\tpid = 77\n"
            "\tlast exit = exit status: 3\n"
            "\trun at load = true\n"
            "\tkeep alive = successful exit false\n"
            "\tthrottle interval = 5\n"
            "\tkept by = drovane-launchctl (pid 70)\n"
            "}\n");
  // The writer's own running output must pass the reader the service host uses.
  EXPECT_TRUE(print_shows_running(format_print("t", r, "k")));
  // A stopped record loses its pid line entirely, and an empty last exit is printed as "(never
  // exited)".
  r.state = "not running";
  r.pid.reset();
  r.last_exit.clear();
  const std::string stopped = format_print("t", r, "k");
  EXPECT_FALSE(print_shows_running(stopped));
  EXPECT_NE(stopped.find("\tlast exit = (never exited)\n"), std::string::npos);
  EXPECT_EQ(stopped.find("pid ="), std::string::npos);
  // An argument cannot forge a state line of its own.
  r.job.arguments = {"/bin/x", "\nstate = running"};
  EXPECT_FALSE(print_shows_running(format_print("t", r, "k")));
}

namespace {

// ToolContext carries the user id, the home folder, the systemctl program and the unit folder.
// run_tool therefore writes units only below the temporary folder and calls only the recording
// systemctl.
class SystemdHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    fs::create_directories(dir_ / "home");
    systemctl_ = std::make_unique<FakeTool>(dir_ / "fake", "systemctl");
    ctx_.uid = ::getuid();
    ctx_.home = dir_ / "home";
    ctx_.systemctl = systemctl_->program();
    ctx_.unit_dir = dir_ / "home/.config/systemd/user";
    // A property list with what a unit file must escape: %, $, quotes.
    plist_ = dir_ / "home/100% $HOME/a.b.plist";
    fs::create_directories(plist_.parent_path());
    std::ofstream(plist_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>Label</key><string>a.b</string><key>ProgramArguments</key><array>"
                             "<string>/opt/My \"Apps\"/drovane-service</string><string>--start</string></array>"
                             "<key>RunAtLoad</key><true/><key>KeepAlive</key><dict><key>SuccessfulExit</key><false/>"
                             "</dict><key>ThrottleInterval</key><integer>5</integer></dict></plist>\n";
  }
  // The arguments start with the verb. The result carries the exit code and the standard and error
  // output texts.
  ToolOutput run(std::vector<std::string> args) { return run_tool(args, ctx_); }
  std::string target() const { return fmt::format("gui/{}/a.b", ::getuid()); }
  std::string domain() const { return fmt::format("gui/{}", ::getuid()); }
  // The unit file is named after the job label with ".service" added, inside ctx_.unit_dir.
  fs::path unit() const { return ctx_.unit_dir / "a.b.service"; }

  drovane::testing::TempFolder folder_{"drovane-launchctl"};
  fs::path dir_, plist_;
  std::unique_ptr<FakeTool> systemctl_;
  ToolContext ctx_;
};

using Calls = std::vector<std::vector<std::string>>;

}  // namespace

// The unit file is written first. systemctl then gets daemon-reload so the manager sees the new
// file, then enable, then start. SuccessfulExit false becomes Restart=on-failure, ThrottleInterval
// becomes RestartSec, and each argument is quoted with its inner quotes escaped by a backslash.
TEST_F(SystemdHandover, BootstrapWritesTheUnitEnablesAndStartsIt) {
  auto r = run({"bootstrap", domain(), plist_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      systemctl_->calls(),
      (Calls{{"--user", "daemon-reload"}, {"--user", "enable", "a.b.service"}, {"--user", "start", "a.b.service"}}));
  std::ifstream in(unit());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "# Written by drovane-launchctl from the property list below; removed by bootout.\n"
            "[Unit]\n"
            "Description=a.b\n"
            "ConditionPathExists=" +
                (dir_ / "home/100%% $$HOME/a.b.plist").string() +
                "\n"
                "StartLimitIntervalSec=0\n"
                "\n"
                "[Service]\n"
                "Type=simple\n"
                "ExecStart=\"/opt/My \\\"Apps\\\"/drovane-service\" \"--start\"\n"
                "Restart=on-failure\n"
                "RestartSec=5\n"
                "KillMode=process\n"
                "TimeoutStopSec=20\n"
                "\n"
                "[Install]\n"
                "WantedBy=default.target\n");

  // Loaded once only.
  systemctl_->clear_calls();
  // A job that is already loaded is refused with kExitBootstrap before any systemctl call.
  r = run({"bootstrap", domain(), plist_.string()});
  EXPECT_EQ(r.code, kExitBootstrap);
  EXPECT_NE(r.err.find("is already loaded"), std::string::npos) << r.err;
  EXPECT_TRUE(systemctl_->calls().empty());
}

// The state comes from ActiveState and SubState. active/running is shown as running with MainPID
// as pid, activating/auto-restart as spawn scheduled, and inactive/dead as not running. An
// unreadable MainPID also gives not running. ExecMainCode 1 and 2 appear as "exit status" and
// "signal" with ExecMainStatus, and 0 appears as "(never exited)".
TEST_F(SystemdHandover, PrintTellsTheUnitsState) {
  ASSERT_EQ(run({"bootstrap", domain(), plist_.string()}).code, 0);
  const struct {
    const char* shown;
    const char* state_line;
    const char* more;
  } cases[] = {
      {"ActiveState=active\nSubState=running\nMainPID=4321\nNRestarts=2\nExecMainPID=4321\nExecMainCode="
       "0\nExecMainStatus=0\n",
       "\tstate = running\n", "\tpid = 4321\n\tlast exit = (never exited)\n"},
      {"ActiveState=activating\nSubState=auto-restart\nMainPID=0\nNRestarts=0\nExecMainPID=99\nExecMainCode="
       "1\nExecMainStatus=3\n",
       "\tstate = spawn scheduled\n", "\truns = 1\n\tlast exit = exit status: 3\n"},
      {"ActiveState=inactive\nSubState=dead\nMainPID=0\nNRestarts=0\nExecMainPID=99\nExecMainCode=2\nExecMainStatus="
       "15\n",
       "\tstate = not running\n", "\tlast exit = signal: 15\n"},
      {"ActiveState=active\nSubState=running\nMainPID=garbage\n", "\tstate = not running\n", "\truns = 0\n"},
  };
  for (const auto& c : cases) {
    systemctl_->answer("show", 0, c.shown);
    auto r = run({"print", target()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(target() + " = {\n")) << r.out;
    EXPECT_NE(r.out.find(c.state_line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.more), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tkept by = systemd --user (a.b.service)\n"), std::string::npos) << r.out;
  }
  // print asks systemctl for exactly these seven properties of the unit.
  EXPECT_EQ(systemctl_->calls().back(),
            (std::vector<std::string>{
                "--user", "show", "a.b.service",
                "--property=ActiveState,SubState,MainPID,NRestarts,ExecMainPID,ExecMainCode,ExecMainStatus"}));
}

// Before bootstrap, print and kickstart report kExitNotFound, bootout reports kExitNotLoaded, and
// enable succeeds without calling systemctl. Afterwards kickstart maps to start and kickstart -k
// to restart. A failed restart gives kExitFailed with the error text after "Kickstart failed: ".
// bootout disables and stops the unit, removes its file and reloads.
TEST_F(SystemdHandover, KickstartBootoutAndTheUnloadedJob) {
  EXPECT_EQ(run({"print", target()}).code, kExitNotFound);
  EXPECT_EQ(run({"kickstart", target()}).code, kExitNotFound);
  EXPECT_EQ(run({"bootout", target()}).code, kExitNotLoaded);
  EXPECT_EQ(run({"enable", target()}).code, 0);
  EXPECT_TRUE(systemctl_->calls().empty());

  ASSERT_EQ(run({"bootstrap", domain(), plist_.string()}).code, 0);
  systemctl_->clear_calls();
  EXPECT_EQ(run({"kickstart", target()}).code, 0);
  EXPECT_EQ(run({"kickstart", "-k", target()}).code, 0);
  systemctl_->answer("restart", 1, "", "Job failed\n");
  auto r = run({"kickstart", "-k", target()});
  EXPECT_EQ(r.code, kExitFailed);
  EXPECT_EQ(r.err, "Kickstart failed: Job failed\n");
  EXPECT_EQ(run({"bootout", target()}).code, 0);
  EXPECT_EQ(systemctl_->calls(), (Calls{{"--user", "start", "a.b.service"},
                                        {"--user", "restart", "a.b.service"},
                                        {"--user", "restart", "a.b.service"},
                                        {"--user", "disable", "--now", "a.b.service"},
                                        {"--user", "daemon-reload"}}));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(run({"print", target()}).code, kExitNotFound);
}

// When enable fails, the bootstrap is rolled back: the unit file is removed and daemon-reload runs
// again, so print finds no job afterwards.
TEST_F(SystemdHandover, AFailedStepUndoesTheBootstrap) {
  systemctl_->answer("enable", 1, "", "Failed to enable unit: Access denied\n");
  auto r = run({"bootstrap", domain(), plist_.string()});
  EXPECT_EQ(r.code, kExitBootstrap);
  EXPECT_EQ(r.err, "Bootstrap failed: Failed to enable unit: Access denied\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(systemctl_->calls().back(), (std::vector<std::string>{"--user", "daemon-reload"}));
  EXPECT_EQ(run({"print", target()}).code, kExitNotFound);
}

// A missing or unknown verb, a wrong argument count, an unknown kickstart flag or a malformed
// target gives kExitUsage. bootstrap takes a domain, so a full target there is a usage error.
// Another user's domain is refused, and another user's target is reported as not found.
TEST_F(SystemdHandover, RefusalsOfTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* err_part;
  } cases[] = {
      {{}, kExitUsage, "usage: drovane-launchctl"},
      {{"load", "x"}, kExitUsage, "usage"},
      {{"print"}, kExitUsage, "usage"},
      {{"print", "gui/1/a.b", "extra"}, kExitUsage, "usage"},
      {{"kickstart", "-x", "gui/1/a.b"}, kExitUsage, "usage"},
      {{"print", "gui/x/a.b"}, kExitUsage, "usage"},
      {{"bootstrap", "gui/4000000/a.b", "p"}, kExitUsage, "usage"},
      {{"bootstrap", "gui/4000000", "p"}, kExitBootstrap, "is not this user's"},
      {{"print", "gui/4000000/a.b"}, kExitNotFound, "Could not find service \"a.b\""},
      {{"bootstrap", "gui/" + std::to_string(::getuid()), "/no/such.plist"},
       kExitBootstrap,
       "Bootstrap failed: /no/such.plist: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args[0]) << " " << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  // Without a home folder the tool fails with kExitFailed before it calls systemctl.
  ctx_.home.reset();
  EXPECT_EQ(run({"print", target()}).code, kExitFailed);
  EXPECT_TRUE(systemctl_->calls().empty());
}

// The user's manager takes the jobs only when it serves this HOME.
TEST(LaunchctlTool, UserManagerIsUsedOnlyForItsOwnHome) {
  // The first argument is the folder searched for systemd/private. The second and third must name
  // the same folder, so "home/." matches "home". A missing value on either side gives false.
  const drovane::testing::TempFolder folder("drovane-user-manager");
  const fs::path dir = folder.path();
  fs::create_directories(dir / "run/systemd");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "other");
  const fs::path socket_path = dir / "run/systemd/private";
  // The socket is bound but never listens, so a socket at that path is enough for the check to
  // succeed.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size, so a temporary path too long to fit stops the test instead of being
  // cut short.
  ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(user_manager_serves(dir / "run", dir / "home", dir / "home"));
  EXPECT_TRUE(user_manager_serves(dir / "run", dir / "home/.", dir / "home"));
  EXPECT_FALSE(user_manager_serves(dir / "run", dir / "other", dir / "home"));
  EXPECT_FALSE(user_manager_serves(std::nullopt, dir / "home", dir / "home"));
  // The home folder has no systemd/private socket, so using it as the first argument gives false.
  EXPECT_FALSE(user_manager_serves(dir / "home", dir / "home", dir / "home"));
  EXPECT_FALSE(user_manager_serves(dir / "run", std::nullopt, dir / "home"));
  ::close(s);
  fs::remove(socket_path);
  std::ofstream(socket_path) << "";  // a plain file is no manager
  // Once the socket is removed, a plain file at the same path is refused.
  EXPECT_FALSE(user_manager_serves(dir / "run", dir / "home", dir / "home"));
}
