// TEMPORARY stand-in until the real session worker lands: every connect attempt
// reports that no road to the agent is available, so the window's failure path
// is what a user sees. Replaced wholesale by the session worker.
#include "shell/app_log.h"
#include "worker/session_worker.h"

namespace drovane::target {

void session_worker_thread_entry(SessionParams params, GuiEventSender events) {
  (void)params;
  send_gui_event(events, gui_event::Status{"서버에 연결 중..."});
  const std::string message = "연결 실패: 세션 경로를 사용할 수 없습니다(session worker 미포함 빌드)";
  app_debug_log("main", message);
  send_gui_event(events, gui_event::Failed{message});
}

}  // namespace drovane::target
