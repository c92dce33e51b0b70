/*
 * Prepares the process before the window starts and builds the plan for the window's first screen
 * and height. run_startup installs the panic hook and log function, parses the arguments, records
 * a self-remote context and initialises OpenSSL. It then hands off to plan_startup, which fills in
 * a canned connected screen when the preview variable says "connected". start_permission_probe
 * runs the permission probe on its own thread, timed from process start.
 */
#include "lifecycle/startup.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "drovane/base/exit.h"
#include "drovane/base/log.h"
#include "drovane/base/panic.h"
#include "drovane/base/thread.h"
#include "drovane/base/tmpdir.h"
#include "drovane/platform/desktop.h"
#include "log/app_log.h"
#include "permissions/permission_probe.h"

namespace drovane::target {

StartupPlan plan_startup(const TargetOptions& options, const std::optional<std::string>& gui_preview) {
  StartupPlan plan;
  plan.options = options;
  // Connecting needs auto-join or self-remote together with a non-blank key.
  plan.connect_requested = (options.auto_join || options.self_remote) && !trim_white_space(options.key).empty();
  // The preview sets the screen and texts but leaves connect_requested as computed.
  if (gui_preview && *gui_preview == "connected") {
    plan.preview = true;
    plan.screen = FirstScreen::Connected;
    plan.path_text = "preview";
    plan.peer_text = "preview";
    plan.preview_agent = PreviewAgent{"helper.kim", 3, "김도윤"};
    plan.preview_elapsed_s = 754;
    plan.preview_chat = {
        "상담원: 안녕하세요, 상담원 김도윤입니다. 무엇을 도와드릴까요?",
        "나: 프린터 설정이 자꾸 풀려서요.",
        "상담원: 네, 지금 화면을 함께 보고 있습니다. 설정 메뉴를 잠시 확인하겠습니다.",
        "상담원: 제어 권한을 잠깐 사용하겠습니다. 마우스가 움직여도 놀라지 마세요 :)",
    };
  } else if (plan.connect_requested) {
    plan.screen = FirstScreen::Connecting;
    plan.connecting_text = "연결 중...";
  }
  // A self-remote run gets the short window, every other run the tall one.
  plan.height = options.self_remote ? 212.0f : 640.0f;
  return plan;
}

StartupPlan run_startup(int argc, char** argv) {
  const auto started_at = std::chrono::steady_clock::now();
  base::install_panic_hook(write_panic_report);
  base::set_log_function(app_debug_log);
  base::ignore_sigpipe();
  if (std::getenv("DROVANE_DEBUG_LOG") != nullptr) {
    // The file is only created and closed at once; its existence is the marker.
    int fd = base::open_private_file(debug_marker_path(), base::OpenMode::Append);
    if (fd >= 0) ::close(fd);
  }
  app_debug_log("main", fmt::format("프로세스 시작 pid={} ppid={}", getpid(), getppid()));

  std::vector<std::string> args(argv, argv + argc);
  TargetOptions options = parse_target_options(args);
  if (options.auto_join) app_debug_log("main", fmt::format("실행기가 넘긴 번호로 자동 연결: {}", options.key));
  // The context is set only when there is a key, so a self-remote run without one reports no end
  // to the gate.
  if (options.self_remote && !options.key.empty())
    set_self_remote_context({options.server, options.key, options.signal_port});

  // Process-wide TLS set-up before any gate connection.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  app_debug_log("main", fmt::format("GUI 시작 elevated={} daemon_launched={}", false, options.launched_by_service));
  const char* preview = std::getenv("DROVANE_GUI_PREVIEW");
  StartupPlan plan = plan_startup(options, preview ? std::optional<std::string>(preview) : std::nullopt);
  plan.started_at = started_at;
  return plan;
}

void start_permission_probe(std::chrono::steady_clock::time_point started_at,
                            std::shared_ptr<platform::Desktop> desktop) {
  // The remaining delay is measured from started_at, so start-up time counts; e.g. if
  // kPermissionProbeDelay were 5 s and 2 s had passed, the wait would be 3 s. An overdue probe
  // waits 0, and ceil rounds up to whole milliseconds.
  const auto left = started_at + kPermissionProbeDelay - std::chrono::steady_clock::now();
  const auto delay = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
  base::spawn_detached("drovane-mac-perms",
                       [delay, desktop = std::move(desktop)] { permission_probe(*desktop->permissions, delay); });
}

}  // namespace drovane::target
