// The real drovane-launchctl keeping jobs itself (no user service manager):
// a detached supervisor per loaded job that starts the program, starts it
// again as KeepAlive and ThrottleInterval say, and ends it on bootout.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drovane/base/process.h"
#include "drovane/testing/files.h"
#include "launchctl/plist_reader.h"
#include "launchctl/tool_common.h"

using namespace drovane::service;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct ToolRun {
  int code;
  std::string out, err;
};

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    fs::create_directories(dir_ / "home");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    // Never the machine's own service manager.
    unsetenv("XDG_RUNTIME_DIR");
  }
  // The supervisors and their programs write into the folder (records,
  // locks, start logs): they are gone before it is removed. A bootout returns
  // once the supervisor has ended, and the supervisor ends after its program;
  // one that does not answer is killed with its program.
  void TearDown() override {
    for (const auto& label : loaded_) {
      const auto rec = record(label);
      if (tool({"bootout", target(label)}).code == 0 || !rec) continue;
      for (pid_t pid : {rec->supervisor_pid, rec->pid.value_or(0)})
        if (pid > 1) ::kill(pid, SIGKILL);
      (void)wait_for([&] { return tool({"print", target(label)}).code == 113; }, 10s);
    }
  }

  std::optional<drovane::service::launchctl::JobRecord> record(const std::string& label) const {
    std::ifstream in(
        drovane::service::launchctl::record_path(drovane::service::launchctl::state_dir(dir_ / "home"), label));
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return drovane::service::launchctl::record_from_json(text.str());
  }

  ToolRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), DROVANE_LAUNCHCTL);
    auto r = drovane::base::run_captured(DROVANE_LAUNCHCTL, args);
    if (!r) return {-1, "", r.error().message()};
    return {WIFEXITED(r->status) ? WEXITSTATUS(r->status) : 128 + WTERMSIG(r->status), r->out, r->err};
  }

  std::string domain() const { return fmt::format("gui/{}", ::getuid()); }
  std::string target(const std::string& label) const { return fmt::format("{}/{}", domain(), label); }

  // A job whose program is a shell line; its starts are logged by the line.
  fs::path write_plist(const std::string& label, const std::string& shell_line, bool run_at_load,
                       const std::string& keep_alive, int throttle) {
    const fs::path p = dir_ / (label + ".plist");
    std::ofstream(p) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                     << "<key>Label</key><string>" << label << "</string>\n"
                     << "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>"
                     << shell_line << "</string></array>\n"
                     << "<key>RunAtLoad</key>" << (run_at_load ? "<true/>" : "<false/>") << "\n"
                     << "<key>KeepAlive</key>" << keep_alive << "\n"
                     << "<key>ThrottleInterval</key><integer>" << throttle << "</integer>\n</dict>\n</plist>\n";
    return p;
  }

  ToolRun bootstrap(const std::string& label, const fs::path& plist) {
    auto r = tool({"bootstrap", domain(), plist.string()});
    if (r.code == 0) loaded_.push_back(label);
    return r;
  }

  // Lines of a start log: "<pid> <monotonic-ish nanoseconds>".
  std::vector<std::pair<long, long long>> starts(const std::string& name) const {
    std::vector<std::pair<long, long long>> out;
    std::ifstream in(dir_ / name);
    long pid;
    long long t;
    while (in >> pid >> t) out.emplace_back(pid, t);
    return out;
  }
  std::string log_line(const std::string& name) const {
    return fmt::format("echo $$ $(date +%s%N) >> '{}'", (dir_ / name).string());
  }

  template <class F>
  bool wait_for(F&& f, std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (!f()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string print(const std::string& label) { return tool({"print", target(label)}).out; }

  drovane::testing::TempFolder folder_{"drovane-supervisor"};
  fs::path dir_;
  std::vector<std::string> loaded_;
};

bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

const char* kAfterFailure = "<dict><key>SuccessfulExit</key><false/></dict>";

}  // namespace

TEST_F(Supervisor, BootstrapStartsTheProgramAndBootoutEndsIt) {
  const auto plist = write_plist("t.run", log_line("starts") + "; exec sleep 600", true, kAfterFailure, 5);
  auto r = bootstrap("t.run", plist);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(wait_for([&] { return starts("starts").size() == 1; }));
  const long pid = starts("starts")[0].first;

  r = tool({"print", target("t.run")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(target("t.run") + " = {\n")) << r.out;
  EXPECT_NE(r.out.find("\tstate = running\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("\tpid = {}\n", pid)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("\tpath = {}\n", plist.string())), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\truns = 1\n"), std::string::npos) << r.out;

  // Loaded once only.
  r = bootstrap("t.run", plist);
  EXPECT_EQ(r.code, 5);
  EXPECT_NE(r.err.find("Bootstrap failed: service \"t.run\" is already loaded in " + domain()), std::string::npos)
      << r.err;

  // The state folder is private.
  const fs::path state = dir_ / "home/Library/Caches/drovane-launchctl";
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);

  r = tool({"bootout", target("t.run")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(wait_for([&] { return !alive(pid); }, 10s));
  r = tool({"print", target("t.run")});
  EXPECT_EQ(r.code, 113);
  EXPECT_EQ(r.err, fmt::format("Could not find service \"t.run\" in domain {}\n", domain()));
  r = tool({"bootout", target("t.run")});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, fmt::format("Boot-out failed: service \"t.run\" is not loaded in {}\n", domain()));
  EXPECT_EQ(tool({"kickstart", target("t.run")}).code, 113);
  // Loaded again after the bootout.
  EXPECT_EQ(bootstrap("t.run", plist).code, 0);
  EXPECT_TRUE(wait_for([&] { return starts("starts").size() == 2; }));
}

// KeepAlive decides by the way the program ended; each start comes no
// sooner than ThrottleInterval after the one before.
TEST_F(Supervisor, KeepAliveAndTheThrottle) {
  const struct {
    const char* keep_alive;
    int exit_code;
    bool restarts;
  } cases[] = {
      {kAfterFailure, 3, true},
      {kAfterFailure, 0, false},
      {"<dict><key>SuccessfulExit</key><true/></dict>", 0, true},
      {"<dict><key>SuccessfulExit</key><true/></dict>", 3, false},
      {"<true/>", 0, true},
      {"<false/>", 3, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = fmt::format("t.keep{}", n++);
    SCOPED_TRACE(label + " " + c.keep_alive + " exit " + std::to_string(c.exit_code));
    const std::string log = label + ".starts";
    const auto plist = write_plist(label, log_line(log) + fmt::format("; exit {}", c.exit_code), true, c.keep_alive, 2);
    ASSERT_EQ(bootstrap(label, plist).code, 0);
    const std::string last = fmt::format("\tlast exit = exit status: {}\n", c.exit_code);
    if (c.restarts) {
      ASSERT_TRUE(wait_for([&] { return starts(log).size() >= 3; })) << print(label);
      const auto s = starts(log);
      // Logged by the program, a little after each start (how little depends
      // on the machine's load): a start at once would show as milliseconds
      // apart, a throttled one about two seconds.
      for (size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i].second - s[i - 1].second, 1'000'000'000LL) << i;
      EXPECT_NE(print(label).find(last), std::string::npos) << print(label);
    } else {
      ASSERT_TRUE(wait_for([&] { return print(label).find(last) != std::string::npos; })) << print(label);
      EXPECT_NE(print(label).find("\tstate = not running\n"), std::string::npos) << print(label);
      std::this_thread::sleep_for(2500ms);  // past the throttle: still one start
      EXPECT_EQ(starts(log).size(), 1u);
      EXPECT_NE(print(label).find("\tstate = not running\n"), std::string::npos) << print(label);
      // A kickstart starts it again; it stays loaded.
      ASSERT_EQ(tool({"kickstart", target(label)}).code, 0);
      EXPECT_TRUE(wait_for([&] { return starts(log).size() == 2; }));
    }
    ASSERT_EQ(tool({"bootout", target(label)}).code, 0);
  }
}

TEST_F(Supervisor, KickstartStartsAStoppedJobAndRestartsARunningOneWithK) {
  const auto plist = write_plist("t.kick", log_line("starts") + "; exec sleep 600", false, kAfterFailure, 5);
  ASSERT_EQ(bootstrap("t.kick", plist).code, 0);
  auto out = print("t.kick");
  EXPECT_NE(out.find("\tstate = not running\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\truns = 0\n"), std::string::npos) << out;
  EXPECT_TRUE(starts("starts").empty());

  ASSERT_EQ(tool({"kickstart", target("t.kick")}).code, 0);
  ASSERT_TRUE(wait_for([&] { return starts("starts").size() == 1; }));
  const long first = starts("starts")[0].first;
  EXPECT_NE(print("t.kick").find("\tstate = running\n"), std::string::npos);
  // Without -k a running job is left alone.
  ASSERT_EQ(tool({"kickstart", target("t.kick")}).code, 0);
  EXPECT_EQ(starts("starts").size(), 1u);
  // With -k it is ended and started again, at once (no throttle).
  ASSERT_EQ(tool({"kickstart", "-k", target("t.kick")}).code, 0);
  ASSERT_TRUE(wait_for([&] { return starts("starts").size() == 2; }));
  EXPECT_TRUE(wait_for([&] { return !alive(first); }, 10s));
  out = print("t.kick");
  EXPECT_NE(out.find(fmt::format("\tpid = {}\n", starts("starts")[1].first)), std::string::npos) << out;
  EXPECT_NE(out.find("\tlast exit = signal: 15 (SIGTERM)\n"), std::string::npos) << out;
}

// The program runs with the environment bootstrap was called with (so it
// finds the same HOME), in "/", with nothing of the caller's output.
TEST_F(Supervisor, TheProgramGetsTheCallersEnvironment) {
  setenv("DROVANE_SUPERVISOR_MARK", "mark 1", 1);
  const auto plist = write_plist(
      "t.env",
      fmt::format("echo \"$DROVANE_SUPERVISOR_MARK|$HOME|$(pwd)\" > '{}'; exec sleep 600", (dir_ / "env").string()),
      true, kAfterFailure, 5);
  auto r = bootstrap("t.env", plist);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ / "env") && fs::file_size(dir_ / "env") > 0; }));
  std::ifstream in(dir_ / "env");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "mark 1|" + (dir_ / "home").string() + "|/");
}

TEST_F(Supervisor, AProgramThatCannotStartIsRetriedAndShown) {
  const fs::path p = dir_ / "t.missing.plist";
  std::ofstream(p) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>t.missing</string>"
                      "<key>ProgramArguments</key><array><string>/no/such/program</string></array>"
                      "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></plist>";
  ASSERT_EQ(bootstrap("t.missing", p).code, 0);
  EXPECT_TRUE(wait_for([&] {
    return print("t.missing").find("spawn failed: No such file or directory") != std::string::npos;
  })) << print("t.missing");
  EXPECT_EQ(print("t.missing").find("\tstate = running\n"), std::string::npos);
}

TEST_F(Supervisor, RefusedBootstraps) {
  const struct {
    std::string body;
    const char* err_part;
  } cases[] = {
      {"<dict><key>Label</key><string>x</string><key>ProgramArguments</key><array><string>sleep</string></array></"
       "dict>",
       "is not an absolute path"},
      {"<dict><key>Label</key><string>x</string></dict>", "ProgramArguments is missing"},
      {"<dict>", "at byte"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_ / "bad.plist";
    std::ofstream(p) << "<plist version=\"1.0\">" << c.body << "</plist>";
    auto r = tool({"bootstrap", domain(), p.string()});
    EXPECT_EQ(r.code, 5) << c.body;
    EXPECT_TRUE(r.err.starts_with("Bootstrap failed: " + p.string() + ": ")) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  auto r = tool({"frobnicate"});
  EXPECT_EQ(r.code, 64);
  EXPECT_TRUE(r.err.starts_with("usage: drovane-launchctl")) << r.err;
}
