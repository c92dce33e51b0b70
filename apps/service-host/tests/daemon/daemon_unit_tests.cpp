// The daemon's pure rules: the gate list, host names, MAC addresses and the
// magic packet, the launch command, and the opener's arguments and bundles.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/registration_loop.h"
#include "daemon/signals.h"
#include "daemon/target_launch.h"
#include "daemon/wake_on_lan.h"
#include "drovane/testing/files.h"
#include "open/opener.h"

using namespace drovane::service;
namespace fs = std::filesystem;

namespace {

fs::path make_temp_folder() { return drovane::testing::make_temp_folder("drovane-daemon-unit"); }

void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  drovane::testing::write_text(p, text);
  fs::permissions(p, mode);
}

std::string info_plist(const std::string& id, const std::string& exe) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
         id +
         "</string>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>" +
         exe + "</string>\n</dict>\n</plist>\n";
}

// A bundle whose executable is a tiny script (content does not matter here).
fs::path make_bundle(const fs::path& at, const std::string& id, const std::string& exe) {
  write_file(at / "Contents/Info.plist", info_plist(id, exe));
  write_file(at / "Contents/MacOS" / exe, "#!/bin/sh\n", fs::perms(0755));
  return at;
}

}  // namespace

// Each case sets or clears DROVANE_BOOTSTRAP and expects either the default pair of gates or the
// one host it names. The value is trimmed of blanks. An empty value, a value that is not valid
// text, or one naming a default gate (in any letter case) gives both defaults, and a comma stays
// part of a single host name.
TEST(BootstrapGates, FromTheEnvironment) {
  const std::vector<std::string> both{"gate1.drovane.example", "gate2.drovane.example"};
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, both},
      {"", both},
      {"   \t", both},
      {"GATE1.DROVANE.EXAMPLE", both},
      {"  gate1.drovane.example ", both},
      {"  gate7.drovane.example  ", {"gate7.drovane.example"}},
      {"a.example,b.example", {"a.example,b.example"}},  // one host, never split
      {"gate\xff.example", both},                        // not valid text
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("DROVANE_BOOTSTRAP", c.value, 1);
    else
      unsetenv("DROVANE_BOOTSTRAP");
    EXPECT_EQ(bootstrap_gates(), c.want) << (c.value ? c.value : "(unset)");
  }
  // Cleared at the end so that the last case's value does not reach later tests run in the same
  // process.
  unsetenv("DROVANE_BOOTSTRAP");
}

TEST(HostName, WhatAGateMayBeCalled) {
  for (const char* ok : {"gate1.drovane.example", "localhost", "127.0.0.2", "a-b.c", "G2.EXAMPLE", "x1"})
    EXPECT_TRUE(is_host_name(ok)) << ok;
  // One label of 64 characters, one more than a DNS label may hold.
  const std::string long_label(64, 'a');
  // Two dots are inserted into 250 letters and ".ab" is appended, giving 255 characters in labels
  // of 100, 99, 51 and 2.
  const std::string too_long = std::string(250, 'a').insert(100, ".").insert(200, ".") + ".ab";
  for (const std::string& bad : {std::string(""), std::string("."), std::string("a..b"), std::string("a."),
                                 std::string("-a.b"), std::string("a-.b"), std::string("a b"), std::string("a/b"),
                                 std::string("a:9443"), std::string("u@h"), std::string("h\nx"), std::string("[::1]"),
                                 std::string("h_1.example"), long_label, too_long, std::string("한글.example")})
    EXPECT_FALSE(is_host_name(bad)) << bad;
}

TEST(WakeOnLan, MacForms) {
  // Every accepted form below must give the same six bytes. Dashes, colons, dotted groups of four
  // and bare digits are all separators the parser takes, and surrounding whitespace is trimmed.
  const MacAddress want{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  for (const char* form :
       {"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e", "001a.2b3c.4d5e", "001A2B3C4D5E", " 00:1A:2B:3C:4D:5E\n"})
    EXPECT_EQ(parse_wol_mac(form), want) << form;
  // Eleven digits: the last byte is the single last digit.
  EXPECT_EQ(parse_wol_mac("00:1A:2B:3C:4D:F"), (MacAddress{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x0F}));
  // Rejected: too few or too many bytes, non-hex digits, and thirteen digits, where one digit is
  // left over after six full bytes.
  for (const char* bad : {"00:1A:2B", "", "00:1A:2B:3C:4D:5E:6F", "zz:zz:zz:zz:zz:zz", "00:1A:2B:3C:4D:5E:6"})
    EXPECT_EQ(parse_wol_mac(bad), std::nullopt) << bad;
}

TEST(WakeOnLan, MagicPacket) {
  const MacAddress mac{1, 2, 3, 4, 5, 6};
  const auto p = magic_packet(mac);
  // Six 0xFF bytes followed by sixteen copies of the six-byte MAC: 6 + 16 * 6 = 102.
  ASSERT_EQ(p.size(), 102u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  for (size_t r = 0; r < 16; ++r)
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p[6 + 6 * r + i], mac[i]) << r << "," << i;
}

TEST(TargetLaunch, CommandLine) {
  // Without WebRTC the list is nine items long, and the key always follows "--key" and ends with
  // "--self-remote".
  EXPECT_EQ(target_command_line("gate2.drovane.example", "482913", false),
            (std::vector<std::string>{"--server", "gate2.drovane.example", "--signal-port", "9443", "--stun-port",
                                      "9444", "--key", "482913", "--self-remote"}));
  const auto web = target_command_line("g", "k", true);
  EXPECT_EQ(web.back(), "--webrtc");
  // WebRTC adds a single tenth item, "--webrtc", at the end.
  EXPECT_EQ(web.size(), 10u);
}

// The app is chosen in this order: DROVANE_TARGET_APP first, then a Drovane.app inside the service
// bundle's Contents/Helpers, then one beside the service bundle, and finally the bundle id. The
// folders are created one after another, so each later check runs with the earlier candidates
// still present, which tests the priority.
TEST(TargetLaunch, WhichAppIsOpened) {
  const fs::path root = make_temp_folder();
  const fs::path service_bundle = root / "Apps/Drovane Host.app";
  const fs::path exe = service_bundle / "Contents/MacOS/drovane-service";
  const LaunchSettings in_bundle{exe, "/opt/x/drovane-open"};
  const LaunchSettings loose{root / "build/apps/service-host/drovane-service", "/opt/x/drovane-open"};
  const std::vector<std::string> target{"--key", "1"};
  auto app_of = [&](const LaunchSettings& s, const LaunchEnvironment& env) {
    // app_of checks the fixed parts of the command and returns only the opener options that pick
    // the app.
    auto cmd = build_launch_command(s, env, target);
    EXPECT_EQ(cmd.program, "/opt/x/drovane-open");
    // The last three items are "--args" followed by the two target arguments, so this slice
    // assumes at least three items.
    std::vector<std::string> tail(cmd.args.end() - 3, cmd.args.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--args", "--key", "1"}));
    return std::vector<std::string>(cmd.args.begin(), cmd.args.end() - 3);
  };
  // A default environment has no chosen app and no debug log.
  const LaunchEnvironment plain{};
  const std::vector<std::string> by_id{"-W", "-n", "-b", "kr.co.quillbex.drovane"};
  // Not in a bundle: by bundle id.
  EXPECT_EQ(app_of(loose, plain), by_id);
  // In a bundle, but no Drovane.app found: by bundle id.
  EXPECT_EQ(app_of(in_bundle, plain), by_id);
  // Beside the service host's bundle.
  fs::create_directories(root / "Apps/Drovane.app");
  EXPECT_EQ(app_of(in_bundle, plain), (std::vector<std::string>{"-W", "-n", (root / "Apps/Drovane.app").string()}));
  // Inside it wins.
  fs::create_directories(service_bundle / "Contents/Helpers/Drovane.app");
  EXPECT_EQ(app_of(in_bundle, plain),
            (std::vector<std::string>{"-W", "-n", (service_bundle / "Contents/Helpers/Drovane.app").string()}));
  // DROVANE_TARGET_APP wins over both, unchecked; DROVANE_DEBUG_LOG adds --env.
  const LaunchEnvironment chosen{std::string("/nowhere/Other.app"), true};
  // The "--env" pair comes before the app path, and a path that does not exist is still passed on.
  EXPECT_EQ(app_of(in_bundle, chosen),
            (std::vector<std::string>{"-W", "-n", "--env", "DROVANE_DEBUG_LOG=1", "/nowhere/Other.app"}));
  fs::remove_all(root);
}

TEST(TargetLaunch, QuotedCommandForTheLog) {
  LaunchCommand cmd{"/a b/drovane-open", {"-W", "say \"hi\"", "back\\slash"}};
  // Each item is wrapped in double quotes, and inner quotes and backslashes get a backslash in
  // front, so the single backslash in "back\\slash" comes out doubled.
  EXPECT_EQ(quote_command(cmd), R"("/a b/drovane-open" "-W" "say \"hi\"" "back\\slash")");
}

// A key may be up to 256 bytes of printable text, Hangul included (nine bytes here). It may not be
// empty and may not contain a space, a control character (newline, NUL, DEL) or invalid UTF-8.
TEST(TargetLaunch, KeysTheAppsCommandLineCarries) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"123456", true},
      {"가나다", true},
      {std::string(256, '1'), true},
      {std::string(257, '1'), false},
      {"", false},
      {" 123456", false},
      {"123456\n", false},
      {std::string("12\0"
                   "34",
                   5),
       false},
      {"12\x7f", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_launchable_key(c.key), c.ok) << c.key;
}

TEST(TargetLaunch, LiveLaunchesOnePerKeyUpToTheCap) {
  // A cap of two live launches. A repeated key is refused as KeyRunning, and a new key while two
  // are held is refused as Full.
  LiveLaunches live(2);
  auto a = live.claim("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(live.claim("a").error(), LiveLaunches::Refusal::KeyRunning);
  {
    auto b = live.claim("b");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(live.claim("c").error(), LiveLaunches::Refusal::Full);
    // A claim handed on (to the wait thread) still holds its key.
    LiveLaunches::Claim moved = std::move(*b);
    // Both the moved-from optional and the moved Claim live until the block closes, and the key is
    // still counted only once.
    EXPECT_EQ(live.count(), 2u);
  }
  // Leaving the block releases b's claim, so only a remains.
  EXPECT_EQ(live.count(), 1u);
  EXPECT_TRUE(live.claim("c").has_value());  // the temporary claim ends at once
  EXPECT_EQ(live.count(), 1u);
}

TEST(Opener, Arguments) {
  const std::string o = "/x/drovane-open";
  // The first item is the opener's own path. Everything after the first "--args" goes to the app
  // unparsed, including "-W" and a second "--args".
  auto ok = parse_open_args(
      {o, "-W", "-n", "--env", "DROVANE_DEBUG_LOG=1", "/A/Drovane.app", "--args", "--key", "-W", "--args"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(ok->wait);
  EXPECT_TRUE(ok->new_instance);
  EXPECT_EQ(ok->env, std::vector<std::string>{"DROVANE_DEBUG_LOG=1"});
  EXPECT_EQ(ok->app, "/A/Drovane.app");
  EXPECT_EQ(ok->bundle_id, std::nullopt);
  EXPECT_EQ(ok->app_args, (std::vector<std::string>{"--key", "-W", "--args"}));

  auto by_id = parse_open_args({o, "-W", "-n", "-b", "kr.co.quillbex.drovane", "--args"});
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->bundle_id, "kr.co.quillbex.drovane");
  EXPECT_TRUE(by_id->app_args.empty());

  struct Bad {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{o, "-W"}, "열 앱이 없음"},
      {{o, "-x", "/A.app"}, "모르는 옵션: -x"},
      {{o, "/A.app", "/B.app"}, "열 앱은 하나만"},
      {{o, "-b", "id", "/A.app"}, "열 앱은 하나만"},
      {{o, "--env", "NOVALUE", "/A.app"}, "--env 값은 NAME=VALUE: NOVALUE"},
      {{o, "/A.app", "--env"}, "--env 뒤에 값이 없음"},
      {{o, "-b"}, "-b 뒤에 값이 없음"},
  };
  // Each bad argument list must fail with exactly this message text.
  for (const auto& b : bad) {
    auto r = parse_open_args(b.args);
    ASSERT_FALSE(r.has_value()) << b.error;
    EXPECT_EQ(r.error(), b.error);
  }
}

TEST(Opener, BundlesAndTheirExecutables) {
  const fs::path root = make_temp_folder();
  // XML entities in plist strings are decoded, so "&amp;" reads back as "&". A key that is absent
  // gives nullopt.
  EXPECT_EQ(plist_string(info_plist("a.b&amp;c", "X"), "CFBundleIdentifier"), "a.b&c");
  EXPECT_EQ(plist_string(info_plist("a", "X"), "Missing"), std::nullopt);

  make_bundle(root / "one/Drovane.app", "kr.co.quillbex.drovane", "Drovane");
  EXPECT_EQ(bundle_executable(root / "one/Drovane.app"), root / "one/Drovane.app/Contents/MacOS/Drovane");
  // Without Info.plist the bundle's name names the executable.
  write_file(root / "two/Plain.app/Contents/MacOS/Plain", "#!/bin/sh\n", fs::perms(0755));
  EXPECT_EQ(bundle_executable(root / "two/Plain.app"), root / "two/Plain.app/Contents/MacOS/Plain");
  // An executable name that leaves the bundle is refused.
  make_bundle(root / "three/Evil.app", "e", "Evil");
  // The plist is rewritten after make_bundle, so a real executable exists but CFBundleExecutable
  // points outside the bundle.
  write_file(root / "three/Evil.app/Contents/Info.plist", info_plist("e", "../../../bin/sh"));
  EXPECT_FALSE(bundle_executable(root / "three/Evil.app").has_value());
  // A missing or non-executable file is no executable.
  write_file(root / "four/NoExec.app/Contents/MacOS/NoExec", "x", fs::perms(0644));
  EXPECT_FALSE(bundle_executable(root / "four/NoExec.app").has_value());

  make_bundle(root / "apps/Other.app", "kr.example.other", "Other");
  make_bundle(root / "apps/Zed.app", "kr.co.quillbex.drovane", "Drovane");
  make_bundle(root / "apps/Drovane.app", "kr.co.quillbex.drovane", "Drovane");
  // The missing folder is skipped. Zed.app and Drovane.app both carry the id, and the test expects
  // Drovane.app.
  EXPECT_EQ(find_bundle_by_id("kr.co.quillbex.drovane", {root / "missing", root / "apps"}), root / "apps/Drovane.app");
  EXPECT_EQ(find_bundle_by_id("kr.nothing", {root / "apps"}), std::nullopt);
  fs::remove_all(root);
}

// Without a signal descriptor (here: no descriptor left at all) the signals
// must end the process the default way, not stay blocked for good.
void signal_task_without_descriptors_then_sigterm() {
  // Blocks SIGTERM/SIGINT as the daemon does. It then starts the watcher, and setting the file
  // limit to zero stops the watcher from opening any descriptor.
  block_termination_signals();
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, watch_termination_signals(), boost::asio::detached);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_NOFILE, &none);
  // run() returns only when the watcher coroutine has finished. At that point SIGTERM must no
  // longer be blocked, so raise() kills the process before _Exit can report code 3.
  io.run();
  raise(SIGTERM);
  std::_Exit(3);  // still blocked: the process could only be killed
}

TEST(TerminationSignals, WithoutADescriptorTheyEndTheProcess) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary. The
  // changed signal mask and descriptor limit exist only in that child, and the empty pattern
  // accepts any stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signal_task_without_descriptors_then_sigterm(), ::testing::KilledBySignal(SIGTERM), "");
}
