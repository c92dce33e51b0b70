// drovane-settings-driver: the settings window's user, scripted. It starts
// the settings actions as the window's buttons and dialogs do (same actions,
// same captured inputs, one action at a time) and prints every message an
// action reports, one line each:
//
//   drovane-settings-driver install --service PATH --login ID
//                                   [--pc-name NAME] [--code CODE]
//       "설치 / 적용": the install check; with --code, the e-mailed code when
//       the gate asks for one, then the install check again; the proposed
//       PC name is confirmed, and register and install runs.
//   drovane-settings-driver start|stop|delete|status --service PATH
//
// The password comes from the environment variable DROVANE_SETTINGS_PASSWORD,
// never from the command line, which every user of the machine can read.
// PATH is the installed drovane-service, which the launch agent runs; its
// drovane-launchctl (beside it) is the one used. Output lines: INFO text,
// ERROR text, ACCOUNT-CHECKED name, OTP-REQUIRED address, OTP-VERIFIED (with
// "with token" or "without token": the token itself is never shown),
// INSTALLED, SERVICE-STATUS n (line breaks in texts written as \n). Exit
// code 0 when no action reported an error, 1 when one did, 2 for a bad
// command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/launch_agent.h"
#include "daemon/registration_loop.h"
#include "drovane/base/exit.h"
#include "drovane/base/process.h"
#include "settings/pc_name.h"
#include "settings/settings_actions.h"
#include "state/stored_state.h"

using namespace drovane::service;
namespace fs = std::filesystem;

namespace {

void say(const std::string& line) {
  std::string out;
  for (char c : line) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::fputs((out + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string line_of(const ActionMsg& m) {
  if (auto* x = m.get_if<ActionMsg::Info>()) return "INFO " + x->text;
  if (auto* x = m.get_if<ActionMsg::Error>()) return "ERROR " + x->text;
  if (auto* x = m.get_if<ActionMsg::AccountChecked>()) return "ACCOUNT-CHECKED " + x->pc_name;
  if (auto* x = m.get_if<ActionMsg::OtpRequired>()) return "OTP-REQUIRED " + x->email_masked;
  if (auto* x = m.get_if<ActionMsg::OtpVerified>())
    return x->device_token.empty() ? "OTP-VERIFIED without token" : "OTP-VERIFIED with token";
  if (m.get_if<ActionMsg::Installed>()) return "INSTALLED";
  return "SERVICE-STATUS " + std::to_string(static_cast<int>(m.get_if<ActionMsg::ServiceStatus>()->status));
}

// Starts one action and takes everything it reports until it ends; the last
// message, or nothing when it reported none.
template <class Action>
std::optional<ActionMsg> run_action(Action action, bool& failed) {
  auto [tx, rx] = make_action_channel();
  if (!start_action([action = std::move(action), tx = std::move(tx)]() mutable { action(std::move(tx)); })) {
    say("ERROR no thread for the action");
    failed = true;
    return std::nullopt;
  }
  std::optional<ActionMsg> last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (auto m = rx.recv_until(deadline)) {
    say(line_of(*m));
    failed |= m->get_if<ActionMsg::Error>() != nullptr;
    last = std::move(*m);
  }
  return last;
}

struct Options {
  std::string verb;
  fs::path service;
  std::string login, password, code;
  std::optional<std::string> pc_name;
};

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options o;
  o.verb = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string v = argv[++i];
    if (a == "--service")
      o.service = v;
    else if (a == "--login")
      o.login = v;
    else if (a == "--code")
      o.code = v;
    else if (a == "--pc-name")
      o.pc_name = v;
    else
      return std::nullopt;
  }
  if (!o.service.is_absolute()) return std::nullopt;
  // Taken out of the environment: the service programs started from here
  // (drovane-launchctl, the daemon it keeps) must not inherit it.
  if (const char* pw = std::getenv("DROVANE_SETTINGS_PASSWORD")) o.password = pw;
  ::unsetenv("DROVANE_SETTINGS_PASSWORD");
  return o;
}

int install(const Options& o) {
  // The window's fields as it opens: the stored account's name for this PC,
  // or the host name; the device id it keeps.
  std::string pc_name = default_pc_name();
  if (auto stored = load_creds(); stored && *stored && !(*stored)->alias.empty()) pc_name = (*stored)->alias;
  if (o.pc_name) pc_name = *o.pc_name;
  const std::string device_id = choose_device_id();
  std::string token;
  if (auto stored = load_creds(); stored && *stored) token = (*stored)->device_token;
  bool failed = false;

  for (int round = 0; round < 2; ++round) {
    auto check = capture_install_check(bootstrap_gates(), o.login, o.password, token, device_id, pc_name);
    auto last = run_action(
        [check](ActionSender tx) mutable { check_account_for_install(std::move(tx), std::move(check)); }, failed);
    if (!last || failed) return 1;
    if (auto* otp = last->get_if<ActionMsg::OtpRequired>()) {
      (void)otp;
      if (o.code.empty() || round > 0) return 1;
      auto code = capture_otp_check(bootstrap_gates(), o.login, o.password, o.code, pc_name, device_id);
      auto verified =
          run_action([code](ActionSender tx) mutable { verify_otp_action(std::move(tx), std::move(code)); }, failed);
      if (!verified || failed) return 1;
      token = verified->get_if<ActionMsg::OtpVerified>()->device_token;
      continue;  // the window runs the install check again with the token
    }
    const auto* checked = last->get_if<ActionMsg::AccountChecked>();
    if (!checked) return 1;
    // The PC-name dialog, confirmed as proposed.
    auto reg = capture_register(bootstrap_gates(), o.login, o.password, checked->pc_name, device_id, token);
    reg.service_executable = o.service;
    run_action([reg](ActionSender tx) mutable { register_and_install_action(std::move(tx), std::move(reg)); }, failed);
    return failed ? 1 : 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  drovane::base::ignore_sigpipe();
  auto o = parse(argc, argv);
  if (!o) {
    std::fputs(
        "usage: [DROVANE_SETTINGS_PASSWORD=PW] drovane-settings-driver install|start|stop|delete|status "
        "--service PATH [--login ID --pc-name NAME --code CODE]\n",
        stderr);
    return 2;
  }
  set_launchctl_program(o->service.parent_path() / std::string(kLaunchctlName));
  int code = 0;
  bool failed = false;
  if (o->verb == "install") {
    code = install(*o);
  } else if (o->verb == "start") {
    run_action([](ActionSender tx) { start_service_action(std::move(tx)); }, failed);
  } else if (o->verb == "stop") {
    run_action([](ActionSender tx) { stop_service_action(std::move(tx)); }, failed);
  } else if (o->verb == "delete") {
    run_action([](ActionSender tx) { delete_service_action(std::move(tx)); }, failed);
  } else if (o->verb == "status") {
    say("SERVICE-STATUS " + std::to_string(static_cast<int>(is_agent_installed())));
  } else {
    return 2;
  }
  drovane::base::orderly_exit(code != 0 || failed ? 1 : 0);
}
