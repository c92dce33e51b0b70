#include "native/native_path_setup.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "drovane/core/errors.h"
#include "log/app_log.h"
#include "session_parts/start_error.h"

namespace drovane::target {

namespace {

void log_main(std::string_view line) { app_debug_log("main", line); }

}  // namespace

boost::asio::awaitable<std::expected<core::EstablishedPath, core::CoreError>> run_native_path(
    std::string gate_host, std::string key, uint16_t signal_port, uint16_t stun_port, bool self_remote) {
  std::string signal_url = fmt::format("wss://{}:{}", gate_host, signal_port);
  std::string stun_addr = fmt::format("{}:{}", gate_host, stun_port);
  std::string relay_addr = fmt::format("{}:{}", gate_host, core::kRelayPort);
  auto path = co_await core::establish_native_path(std::move(signal_url), std::move(stun_addr), std::move(relay_addr),
                                                   std::move(key), core::PathRole::Client, self_remote);
  co_return path;
}

bool switch_to_browser_road(const core::CoreError& error, const GuiEventSender& events) {
  if (error.kind == core::CoreErrorKind::BrowserAgentKey) {
    log_main("브라우저 상담원 번호 → WebRTC 경로로 전환");
    send_gui_event(events, gui_event::Status{"상담원 브라우저에 연결 중..."});
    return true;
  }
  const StartError start_error = start_error_from(error);
  log_main(fmt::format("연결 실패: {}", start_error.text));
  send_gui_event(events, gui_event::Failed{user_message_for_error(start_error)});
  return false;
}

}  // namespace drovane::target
