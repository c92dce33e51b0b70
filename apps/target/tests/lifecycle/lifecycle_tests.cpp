/*
 * Tests the target app's start-up path: command-line parsing into TargetOptions, plan_startup's
 * choice of first screen, the one-time self-remote context, the rule that no thread starts before
 * the window, the debug log switched on by an environment variable or a marker file, and panic
 * reporting. Process-wide state such as the environment, once-only flags and panic hooks is
 * exercised in forked gtest death-test children or in the real app binary started by run_app. This
 * keeps the test process itself untouched. Runs of the binary have no DISPLAY, so each ends with
 * the fatal exit code once start-up is done.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "drovane/base/panic.h"
#include "drovane/base/thread.h"
#include "drovane/testing/files.h"
#include "drovane/testing/regex.h"
#include "lifecycle/options.h"
#include "lifecycle/startup.h"
#include "log/app_log.h"

namespace fs = std::filesystem;
using namespace drovane::target;

extern char** environ;

namespace {

// Prepends a program name so the list looks like a real argv, with the options starting at index
// 1.
TargetOptions parse(std::vector<std::string> a) {
  a.insert(a.begin(), "Drovane");
  return parse_target_options(a);
}

using drovane::testing::read_text;

// folder is declared before dir, so it is built first; dir then binds to a path that already
// exists. Swapping the two members would leave dir referring to an unconstructed object.
struct TempFolder {
  drovane::testing::TempFolder folder{"drovane-lifecycle"};
  const fs::path& dir = folder.path();
};

// Runs the app binary with a clean environment plus `env`; returns its exit code
// and standard output.
int run_app(const std::vector<std::string>& args, const std::vector<std::string>& env, std::string* out) {
  // The file name carries this process's pid, so test processes running in parallel do not share
  // an output file.
  fs::path out_file = fs::temp_directory_path() / ("drovane-out-" + std::to_string(getpid()));
  std::vector<std::string> argv_s = {DROVANE_APP};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  env_s.push_back("PATH=/usr/bin:/bin");
  // The child gets only the variables passed in, plus a fixed PATH. ASAN_OPTIONS is forwarded so
  // sanitizer settings survive the clean environment.
  if (const char* a = getenv("ASAN_OPTIONS")) env_s.push_back(std::string("ASAN_OPTIONS=") + a);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File action on descriptor 1: the child's standard output goes to out_file, truncated on each
  // run.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // A failed spawn returns -1, the same value as a child killed by a signal. Callers cannot tell
  // the two apart.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = read_text(out_file);
  fs::remove(out_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Invalid port values leave both defaults (9443, 9444): non-numeric, above 65535, signed,
// negative, or missing. A later bad --signal-port also wipes an earlier valid one. Values are
// trimmed, and blank ones are ignored.
TEST(TargetOptions, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    std::string server, key;
    uint16_t signal, stun;
    bool webrtc, self_remote, auto_join, by_service, no_inject;
  };
  const std::string P = kPrimaryGateHost;
  // --key takes the next word even when it looks like a flag, while --control-token "--webrtc" is
  // treated as no token plus the --webrtc flag. Flags match exactly, so --WEBRTC and --webrtc=1 do
  // nothing. The last --server wins. --join overrides --key and sets auto_join. Only a non-empty
  // token sets launched_by_service.
  const std::vector<Case> cases = {
      {{}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--join", "123456"}, P, "123456", 9443, 9444, false, false, true, false, false},
      {{"--join", "  "}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--key", "123456"}, P, "123456", 9443, 9444, false, false, false, false, false},
      {{"--key", " 123456 ", "--self-remote"}, P, "123456", 9443, 9444, false, true, false, false, false},
      {{"--signal-port", "abc"}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--signal-port", "70000"}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--signal-port"}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--signal-port", "1000", "--signal-port", "x"}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--signal-port", "1000", "--stun-port", "2000"}, P, "", 1000, 2000, false, false, false, false, false},
      {{"--stun-port", "-1"}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--signal-port", "+80"}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--server", "  "}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--server"}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--server", " gate.test ", "--server", "g2"}, "g2", "", 9443, 9444, false, false, false, false, false},
      {{"--key", "--webrtc"}, P, "--webrtc", 9443, 9444, false, false, false, false, false},
      {{"--key"}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--control-token", ""}, P, "", 9443, 9444, false, false, false, false, false},
      {{"--control-token", "t0k"}, P, "", 9443, 9444, false, false, false, true, false},
      {{"--control-token", "--webrtc"}, P, "", 9443, 9444, true, false, false, true, false},
      {{"--no-inject", "--WEBRTC", "--webrtc=1"}, P, "", 9443, 9444, false, false, false, false, true},
      {{"--key", "1", "--join", "2"}, P, "2", 9443, 9444, false, false, true, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto o = parse(c.args);
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(o.server, c.server);
    EXPECT_EQ(o.key, c.key);
    EXPECT_EQ(o.signal_port, c.signal);
    EXPECT_EQ(o.stun_port, c.stun);
    EXPECT_EQ(o.webrtc, c.webrtc);
    EXPECT_EQ(o.self_remote, c.self_remote);
    EXPECT_EQ(o.auto_join, c.auto_join);
    EXPECT_EQ(o.launched_by_service, c.by_service);
    EXPECT_EQ(o.no_inject, c.no_inject);
  }
}

TEST(Startup, FirstScreenTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> preview;
    FirstScreen screen;
    float height;
    bool connect;
  };
  // --join and self-remote with a non-blank key both connect. Self-remote shrinks the height to
  // 212. Only the exact lowercase preview "connected" together with a join shows the Connected
  // screen.
  const std::vector<Case> cases = {
      {{}, std::nullopt, FirstScreen::KeyEntry, 640, false},
      {{"--join", "123456"}, std::nullopt, FirstScreen::Connecting, 640, true},
      {{"--key", "123456"}, std::nullopt, FirstScreen::KeyEntry, 640, false},
      {{"--self-remote", "--key", "123456"}, std::nullopt, FirstScreen::Connecting, 212, true},
      {{"--self-remote", "--key", " "}, std::nullopt, FirstScreen::KeyEntry, 212, false},
      {{"--join", "123456"}, "connected", FirstScreen::Connected, 640, true},
      {{}, "Connected", FirstScreen::KeyEntry, 640, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    auto plan = plan_startup(parse(cases[i].args), cases[i].preview);
    EXPECT_EQ(plan.screen, cases[i].screen);
    EXPECT_EQ(plan.height, cases[i].height);
    EXPECT_EQ(plan.width, 380);
    EXPECT_EQ(plan.connect_requested, cases[i].connect);
    if (plan.screen == FirstScreen::Connecting) {
      EXPECT_EQ(plan.connecting_text, "연결 중...");
    }
  }
  // The "connected" preview fills sample chat, elapsed time and agent data even when the first
  // screen stays KeyEntry.
  auto preview = plan_startup(parse({}), "connected");
  EXPECT_EQ(preview.preview_chat.size(), 4u);
  EXPECT_EQ(preview.preview_chat[1], "나: 프린터 설정이 자꾸 풀려서요.");
  EXPECT_EQ(preview.preview_elapsed_s, 754);
  ASSERT_TRUE(preview.preview_agent.has_value());
  EXPECT_EQ(preview.preview_agent->channel, 3u);
}

// Runs in the test process itself, so the first check assumes no earlier test set the context. The
// second set returns false and leaves the first values in place.
TEST(Startup, SelfRemoteContextIsSetOnce) {
  EXPECT_FALSE(self_remote_context().has_value());
  EXPECT_TRUE(set_self_remote_context({"gate.test", "123456", 9443}));
  EXPECT_FALSE(set_self_remote_context({"other", "999999", 1}));
  auto c = self_remote_context();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->server, "gate.test");
  EXPECT_EQ(c->key, "123456");
}

// Start-up leaves the process on its main thread alone: the window may still
// switch GL to software through setenv, which no other thread may race (the
// permission probe reads the environment). The probe starts with the window.
TEST(Startup, StartsNoThreadBeforeTheWindow) {
  GTEST_FLAG_SET(death_test_style, "fast");  // a forked child starts on one thread
  TempFolder t;
  // Runs in the forked child. setenv and start-up therefore never touch the test process.
  auto start_and_count_threads = [&t] {
    ::setenv("TMPDIR", t.dir.c_str(), 1);
    ::setenv("DROVANE_DEBUG_LOG", "", 1);
    std::vector<std::string> args = {"Drovane", "--server", "127.0.0.1", "--join", "123456"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    (void)run_startup(static_cast<int>(args.size()), argv.data());
    std::size_t threads = 0;
    // Each entry in /proc/self/task is one thread of this process.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++threads;
    std::fprintf(stderr, "threads after start-up: %zu\n", threads);
    // _exit skips static destructors and atexit handlers in the child. The stderr line is what
    // EXPECT_EXIT matches.
    _exit(threads == 1 ? 0 : 1);
  };
  EXPECT_EXIT(start_and_count_threads(), testing::ExitedWithCode(0), "threads after start-up: 1\n");
  // Start-up did run (its log lines are there).
  EXPECT_NE(read_text(t.dir / "drovane-debug.log").find("[main] GUI 시작"), std::string::npos);
}

// These runs have no DISPLAY: start-up completes, then the window cannot open
// and the app stops with the fatal exit code.
constexpr int kNoDisplayExit = 101;

// Log line format: two-digit date and time fields with milliseconds, then a lowercase tag in
// brackets (group 1) and the message (group 2).
const std::regex kLogLine(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d \[([a-z]+)\] (.*))");

// An empty DROVANE_DEBUG_LOG still switches logging on and leaves an empty marker file.
// --control-token shows up as daemon_launched=true.
TEST(AppDebugLog, EmptyVariableSwitchesOnAndCreatesMarker) {
  TempFolder t;
  std::string out;
  ASSERT_EQ(
      run_app({"--join", "123456", "--control-token", "x"}, {"TMPDIR=" + t.dir.string(), "DROVANE_DEBUG_LOG="}, &out),
      kNoDisplayExit);
  EXPECT_TRUE(fs::exists(t.dir / "drovane-debug.on"));
  EXPECT_EQ(read_text(t.dir / "drovane-debug.on"), "");
  std::istringstream log(read_text(t.dir / "drovane-debug.log"));
  std::vector<std::string> main_lines;
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLogLine)) << line;
    // Lines after the panic tag belong to the report and do not match kLogLine.
    if (m[1] == "panic") break;  // the window's fatal stop: a multi-line report follows
    if (m[1] == "main") main_lines.push_back(m[2]);
  }
  ASSERT_EQ(main_lines.size(), 3u);
  EXPECT_TRUE(main_lines[0].starts_with("프로세스 시작 pid=")) << main_lines[0];
  EXPECT_EQ(main_lines[1], "실행기가 넘긴 번호로 자동 연결: 123456");
  EXPECT_EQ(main_lines[2], "GUI 시작 elevated=false daemon_launched=true");
}

// The marker file alone switches logging on. With neither marker nor variable, the run creates no
// log or marker file.
TEST(AppDebugLog, MarkerAloneSwitchesOnNeitherTouchesNothing) {
  {
    TempFolder t;
    { std::ofstream(t.dir / "drovane-debug.on"); }
    ASSERT_EQ(run_app({}, {"TMPDIR=" + t.dir.string()}, nullptr), kNoDisplayExit);
    EXPECT_NE(read_text(t.dir / "drovane-debug.log").find("[main] GUI 시작"), std::string::npos);
  }
  {
    TempFolder t;
    ASSERT_EQ(run_app({}, {"TMPDIR=" + t.dir.string()}, nullptr), kNoDisplayExit);
    EXPECT_FALSE(fs::exists(t.dir / "drovane-debug.log"));
    EXPECT_FALSE(fs::exists(t.dir / "drovane-debug.on"));
  }
}

// Both file paths are symlinks to the same file. The run must not write through either one.
TEST(AppDebugLog, PlantedLinkIsNotFollowed) {
  TempFolder t;
  fs::path victim = t.dir / "victim";
  { std::ofstream(victim) << "precious"; }
  fs::create_symlink(victim, t.dir / "drovane-debug.log");
  fs::create_symlink(victim, t.dir / "drovane-debug.on");
  ASSERT_EQ(run_app({}, {"TMPDIR=" + t.dir.string(), "DROVANE_DEBUG_LOG=1"}, nullptr), kNoDisplayExit);
  EXPECT_EQ(read_text(victim), "precious");
}

// Panics are exercised in forked children so each gets a fresh one-time flag.
TEST(PanicReport, WorkerPanicsAreReportedAndTheProcessLivesOn) {
  // Two worker threads each throw. The panic file must hold only the latest report, while the log
  // holds both. Stderr must show both, in order. The process keeps running after each throw, and
  // the exit code proves it.
  TempFolder t;
  EXPECT_EXIT(
      {
        setenv("TMPDIR", t.dir.c_str(), 1);
        setenv("DROVANE_DEBUG_LOG", "1", 1);
        drovane::base::install_panic_hook(write_panic_report);
        for (const char* what : {"first failure", "second failure"}) {
          auto th = drovane::base::spawn_named("drovane-test-worker", [what] { throw std::runtime_error(what); });
          th->join();
        }
        std::string panic = read_text(t.dir / "drovane_target_panic.txt");
        std::string log = read_text(t.dir / "drovane-debug.log");
        // The report names the thread and the throw site (this file).
        const std::regex head(
            "^thread 'drovane-test-worker' panicked at [^\n]*lifecycle_tests\\.cpp:[0-9]+:\n"
            "second failure\nstack backtrace:");
        bool ok = std::regex_search(panic, head) && panic.find("first failure") == std::string::npos &&
                  log.find("[panic] thread 'drovane-test-worker' panicked at ") != std::string::npos &&
                  log.find(":\nfirst failure\nstack backtrace:") != std::string::npos &&
                  log.find("second failure") != std::string::npos;
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "panicked at [^\n]*lifecycle_tests.cpp:[0-9]+:\nfirst failure\nstack backtrace:(.|\n)*"
      "panicked at [^\n]*lifecycle_tests.cpp:[0-9]+:\nsecond failure");
}

// Writing after the log was deleted creates it again without the old line. A multi-line message
// gets its tag only on the first line.
TEST(PanicReport, DeletedLogIsRecreated) {
  TempFolder t;
  EXPECT_EXIT(
      {
        setenv("TMPDIR", t.dir.c_str(), 1);
        setenv("DROVANE_DEBUG_LOG", "", 1);
        app_debug_log("main", "one");
        fs::remove(t.dir / "drovane-debug.log");
        app_debug_log("main", "two\nthree");
        std::string log = read_text(t.dir / "drovane-debug.log");
        _exit(log.find("one") == std::string::npos && log.ends_with("[main] two\nthree\n") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
