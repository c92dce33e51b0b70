// The launch agent as the service host sees it: identity, the property list
// it writes, and launchctl's answers, against a recording stand-in.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/launch_agent.h"
#include "drovane/testing/files.h"
#include "fake_tools.h"
#include "launchctl/plist_reader.h"

using namespace drovane::service;
using drovane::service::testing::FakeTool;
namespace fs = std::filesystem;

namespace {

// Each test runs in its own temporary folder with HOME set to its "home" folder and launchctl
// replaced by a recording tool. "print" answers exit code 113 with "Could not find service" unless
// a test sets another answer, so the agent counts as not loaded until a test says otherwise.
class LaunchAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    fs::create_directories(dir_ / "home");
    // Overwriting HOME makes the agent's paths resolve below the temporary folder, so no test
    // reads or writes the real user's LaunchAgents folder.
    setenv("HOME", (dir_ / "home").c_str(), 1);
    fake_ = std::make_unique<FakeTool>(dir_ / "fake", "launchctl");
    // The agent functions run whichever program was set last. This must therefore come before any
    // of them, and the call lists checked below are the ones this tool recorded.
    set_launchctl_program(fake_->program());
    // A non-zero exit with this error text is what ServiceStatusFromTheFileAndThePrintAnswer maps
    // to AgentState::NotLoaded.
    fake_->answer("print", 113, "", "Could not find service");
  }

  // Built here from the user id and the agent label, not from agent_service_target, so that a
  // mistake in that function shows up as a mismatch.
  std::string target() const { return fmt::format("gui/{}/kr.co.quillbex.drovane.agent", ::getuid()); }

  drovane::testing::TempFolder folder_{"drovane-agent"};
  fs::path dir_;
  std::unique_ptr<FakeTool> fake_;
};

}  // namespace

// The property list path follows HOME, while the domain and the target follow only the user id.
TEST_F(LaunchAgent, IdentityFollowsHomeAndUser) {
  EXPECT_EQ(agent_plist_path(), dir_ / "home/Library/LaunchAgents/kr.co.quillbex.drovane.agent.plist");
  EXPECT_EQ(gui_domain(), fmt::format("gui/{}", ::getuid()));
  EXPECT_EQ(agent_service_target(), target());
  // Without HOME, agent_plist_path has no folder to build from and gives std::nullopt instead of a
  // path.
  unsetenv("HOME");
  EXPECT_EQ(agent_plist_path(), std::nullopt);
}

// Every element on its own line, tabs for nesting, the path escaped: "&"
// and "<", ">" become entities, quotes stay as they are.
TEST_F(LaunchAgent, PropertyListMatchesTheGoldenText) {
  // One path holds "&", "<", ">", double quotes and an apostrophe, so a single golden text covers
  // the characters escape_plist_text rewrites and the ones it leaves alone.
  const fs::path exe = "/Users/kim/R&D \"Lab\" <1>/Drovane's Service.app/Contents/MacOS/drovane-service";
  const std::string golden =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<!-- Drovane 내 PC 원격 대기(설정 창이 만든다). 로그인하면 자동 시작, 비정상 종료 시 다시 띄운다. -->\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>kr.co.quillbex.drovane.agent</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/Users/kim/R&amp;D \"Lab\" &lt;1&gt;/Drovane's Service.app/Contents/MacOS/drovane-service</string>\n"
      "\t\t<string>--start</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<dict>\n"
      "\t\t<key>SuccessfulExit</key>\n"
      "\t\t<false/>\n"
      "\t</dict>\n"
      "\t<key>ThrottleInterval</key>\n"
      "\t<integer>5</integer>\n"
      "\t<key>LimitLoadToSessionType</key>\n"
      "\t<string>Aqua</string>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>AssociatedBundleIdentifiers</key>\n"
      "\t<array>\n"
      "\t\t<string>kr.co.quillbex.drovane.host</string>\n"
      "\t</array>\n"
      "</dict>\n"
      "</plist>\n";
  // Compared byte for byte, including the comment line and the final line feed, so any change to
  // the writer's layout must be made here too.
  EXPECT_EQ(agent_plist_text(exe), golden);

  // What drovane-launchctl reads back from it is the daemon's job.
  auto root = launchctl::parse_plist(golden);
  // Reading the text back ties the writer to the parser: the KeepAlive dictionary with
  // SuccessfulExit false must come back as KeepAlive::AfterFailure, and ThrottleInterval as 5.
  ASSERT_TRUE(root) << root.error();
  auto job = launchctl::job_from_plist(*root);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->label, "kr.co.quillbex.drovane.agent");
  // The entities are decoded on the way back, so the argument equals the original, unescaped
  // exe.string().
  EXPECT_EQ(job->arguments, (std::vector<std::string>{exe.string(), "--start"}));
  EXPECT_TRUE(job->run_at_load);
  EXPECT_EQ(job->keep_alive, launchctl::KeepAlive::AfterFailure);
  EXPECT_EQ(job->throttle_interval, 5);
}

// The byte 0xFF can never occur in UTF-8, so the writer puts U+FFFD (EF BF BD) in its place and
// still escapes the "&" that follows.
TEST_F(LaunchAgent, PathBytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  const std::string text = agent_plist_text(
      "/opt/a\xFF"
      "b&c/drovane-service");
  EXPECT_NE(text.find("<string>/opt/a\xEF\xBF\xBD"
                      "b&amp;c/drovane-service</string>"),
            std::string::npos)
      << text;
  // Worked example: "<&>\"'" becomes "&lt;&amp;&gt;\"'". Only three characters turn into entities,
  // and both quote marks pass through.
  EXPECT_EQ(escape_plist_text("<&>\"'"), "&lt;&amp;&gt;\"'");
  // "&" first: an entity written for "<" is not escaped again.
  EXPECT_EQ(escape_plist_text("&lt;"), "&amp;lt;");
}

// A line counts only if, after surrounding spaces, tabs and a carriage return are removed, it
// reads exactly "state = running". Other spacing, a longer value, or a prefix such as "last" is
// refused, and empty output never counts as running.
TEST(PrintOutput, OnlyAnExactStateLineCountsAsRunning) {
  const struct {
    const char* output;
    bool running;
  } cases[] = {
      {"state = running", true},
      {"gui/501/kr.co.quillbex.drovane.agent = {\n\tactive count = 1\n\t\tstate = running\n}", true},
      {"x = {\r\n\tstate = running\r\n}\r\n", true},
      {"   state = running   ", true},
      {"\tstate = not running", false},
      {"\tstate = running now", false},
      {"\tstate = runningx", false},
      {"\tstate=running", false},
      {"\tstate =  running", false},
      {"\tstate = spawn scheduled", false},
      {"\tlast state = running", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(print_shows_running(c.output), c.running) << c.output;
}

// Both outputs are trimmed. Exit 0 gives the standard output even when the error output has text.
// A non-zero exit gives the error output, and invalid UTF-8 becomes U+FFFD as it does in the
// property list.
TEST_F(LaunchAgent, RunLaunchctlGivesTrimmedOutputOrTheErrorText) {
  const struct {
    int code;
    std::string out, err;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {0, "  hello world \n", "", std::string("hello world")},
      {0, "out\n", "warning on stderr\n", std::string("out")},
      {3, "something\n", "  Boot-out failed: 3: No such process \n",
       std::unexpected(std::string("Boot-out failed: 3: No such process"))},
      // An empty error output: the standard output is the error.
      {5, "\tBootstrap failed: 5: Input/output error\n", "",
       std::unexpected(std::string("Bootstrap failed: 5: Input/output error"))},
      {1, "", " \n", std::unexpected(std::string(""))},
      {0, "bad \xC3 byte", "", std::string("bad \xEF\xBF\xBD byte")},
  };
  for (const auto& c : cases) {
    // Answering the same verb again replaces the earlier answer, so each case sees only its own
    // exit code and outputs.
    fake_->answer("verb", c.code, c.out, c.err);
    EXPECT_EQ(run_launchctl({"verb", "two words"}), c.want) << c.code << " " << c.out;
  }
  // Arguments arrive as given, one by one.
  EXPECT_EQ(fake_->calls().back(), (std::vector<std::string>{"verb", "two words"}));
}

// Creating "read-stdin" in the tool's folder and then finding an empty "stdin" file there shows
// that launchctl is given an input that ends at once, so it neither waits on nor takes the
// caller's own input.
TEST_F(LaunchAgent, LaunchctlGetsAnEmptyStandardInput) {
  std::ofstream(fake_->dir() / "read-stdin") << "";
  fake_->answer("print", 0, "state = running\n");
  EXPECT_TRUE(is_agent_running());  // the stand-in read its input to the end
  EXPECT_TRUE(fs::exists(fake_->dir() / "stdin"));
  EXPECT_EQ(fs::file_size(fake_->dir() / "stdin"), 0u);
}

// A program that cannot start gives the prefix followed by the system's message. is_agent_running
// and agent_state treat that as not loaded, not as a separate error.
TEST_F(LaunchAgent, AProgramThatCannotRunIsReported) {
  set_launchctl_program(dir_ / "missing/drovane-launchctl");
  EXPECT_EQ(run_launchctl({"print", target()}),
            std::unexpected(std::string("launchctl 실행 실패: No such file or directory")));
  EXPECT_FALSE(is_agent_running());
  EXPECT_EQ(agent_state(), AgentState::NotLoaded);
}

// Each call runs enable and then bootstrap. A refused enable is ignored. A failed bootstrap with
// empty error output reports its trimmed standard output. Three calls therefore record six steps.
TEST_F(LaunchAgent, EnableThenBootstrapAndEnableFailingDoesNotStopIt) {
  const fs::path plist = dir_ / "home/a b.plist";
  EXPECT_TRUE(enable_and_bootstrap_agent(plist));
  fake_->answer("enable", 1, "", "enable refused");
  EXPECT_TRUE(enable_and_bootstrap_agent(plist));
  fake_->answer("bootstrap", 5, "Bootstrap failed: 5: Input/output error\n", "");
  EXPECT_EQ(enable_and_bootstrap_agent(plist), std::unexpected(std::string("Bootstrap failed: 5: Input/output error")));
  // The property list path contains a space and must still reach launchctl as one argument.
  const std::vector<std::string> enable{"enable", target()}, bootstrap{"bootstrap", gui_domain(), plist.string()};
  EXPECT_EQ(fake_->calls(),
            (std::vector<std::vector<std::string>>{enable, bootstrap, enable, bootstrap, enable, bootstrap}));
}

// 2 with the property list, 0 without; 1 whenever launchd says it runs.
TEST_F(LaunchAgent, ServiceStatusFromTheFileAndThePrintAnswer) {
  // agent_state maps a failed print to NotLoaded, a state line that is exactly running to Running,
  // and any other successful print to Loaded. Without HOME there is no property list to find, so
  // only a running job gives ServiceStatus::Running.
  const struct {
    bool home, file;
    int print_code;
    std::string print_out;
    AgentState state;
    ServiceStatus status;
  } cases[] = {
      {true, false, 113, "", AgentState::NotLoaded, ServiceStatus::NotInstalled},
      {true, true, 113, "", AgentState::NotLoaded, ServiceStatus::Installed},
      {true, true, 0, "x = {\n\tstate = not running\n}\n", AgentState::Loaded, ServiceStatus::Installed},
      {true, true, 0, "x = {\n\tstate = running\n}\n", AgentState::Running, ServiceStatus::Running},
      {true, false, 0, "x = {\n\tstate = running\n}\n", AgentState::Running, ServiceStatus::Running},
      {true, false, 0, "x = {\n\tstate = spawn scheduled\n}\n", AgentState::Loaded, ServiceStatus::NotInstalled},
      {false, false, 113, "", AgentState::NotLoaded, ServiceStatus::NotInstalled},
      {false, false, 0, "\tstate = running\n", AgentState::Running, ServiceStatus::Running},
  };
  const fs::path plist = dir_ / "home/Library/LaunchAgents/kr.co.quillbex.drovane.agent.plist";
  for (const auto& c : cases) {
    // Removing Library on every round keeps the file from an earlier case out of the next one.
    fs::remove_all(dir_ / "home/Library");
    if (c.file) {
      fs::create_directories(plist.parent_path());
      std::ofstream(plist) << "x";
    }
    // Set again on every round because an earlier case may have unset it.
    if (c.home)
      setenv("HOME", (dir_ / "home").c_str(), 1);
    else
      unsetenv("HOME");
    fake_->answer("print", c.print_code, c.print_out);
    EXPECT_EQ(agent_state(), c.state) << c.file << c.print_code << c.print_out;
    EXPECT_EQ(is_agent_installed(), c.status) << c.file << c.print_code << c.print_out;
  }
  // Even with HOME unset, print is still sent to the full target, because the target depends only
  // on the user id.
  EXPECT_EQ(fake_->calls().back(), (std::vector<std::string>{"print", target()}));
}
