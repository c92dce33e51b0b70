#include "window/window_state.h"

#include <fmt/format.h>

#include "drovane/base/channel.h"
#include "drovane/base/panic.h"
#include "log/app_log.h"

namespace drovane::target {

WindowState build_window_state(const StartupPlan& plan, WorkerEntry worker, Clock::time_point now) {
  WindowState st;
  st.options = plan.options;
  st.height = plan.height;
  st.connect_requested = plan.connect_requested;
  st.start_instant = now;
  st.worker_entry = std::move(worker);
  st.desktop = plan.desktop;
  switch (plan.screen) {
    case FirstScreen::KeyEntry:
      st.screen = screen::KeyEntry{};
      break;
    case FirstScreen::Connecting:
      st.screen = screen::Connecting{plan.connecting_text};
      break;
    case FirstScreen::Connected:
      st.screen = screen::Connected{plan.path_text, plan.peer_text};
      st.connected_at = now - std::chrono::seconds(plan.preview_elapsed_s);
      break;
  }
  if (plan.preview_agent)
    st.agent_info->replace({plan.preview_agent->id, plan.preview_agent->channel, plan.preview_agent->controller});
  st.chat_history = plan.preview_chat;
  return st;
}

std::vector<GuiEvent> take_gui_events(WindowState& st) {
  std::vector<GuiEvent> out;
  if (!st.gui_events) return out;
  while (auto ev = st.gui_events->try_recv()) out.push_back(std::move(*ev));
  return out;
}

bool handle_connect_request(WindowState& st, const WorkerThreadStarter& start_thread) {
  if (!st.connect_requested) return false;
  st.connect_requested = false;
  if (st.worker_started) return false;
  std::string server = trim_white_space(st.options.server);
  std::string key = trim_white_space(st.options.key);
  if (server.empty() || key.empty()) {
    st.screen = screen::Notice{"서버 주소와 6자리 키를 모두 입력하세요."};
    return false;
  }
  st.worker_started = true;
  st.screen = screen::Connecting{"연결 중..."};
  auto events = std::make_shared<GuiEventChannel>();
  st.gui_events = events;  // a new receiver replaces any old one
  auto [chat_tx, chat_rx] = make_chat_outbox();
  st.chat_sender = std::move(chat_tx);

  SessionParams params;
  params.chat_outbox = std::move(chat_rx);
  params.server = std::move(server);
  params.key = std::move(key);
  params.chat_inbox = st.chat_inbox;
  params.agent_info = st.agent_info;
  params.signal_port = st.options.signal_port;
  params.stun_port = st.options.stun_port;
  params.inject = !st.options.no_inject;
  params.webrtc = st.options.webrtc;
  params.self_remote = st.options.self_remote;
  params.desktop = st.desktop;

  WorkerEntry entry = st.worker_entry;
  bool started = start_thread(
      [entry, params = std::move(params), events]() mutable { entry(std::move(params), std::move(events)); });
  // The window cannot go on without its worker: a fatal stop of the main
  // thread (panic report, exit code 101).
  if (!started) base::fatal_stop("failed to spawn the session worker thread");
  return true;
}

std::optional<float> apply_gui_events(WindowState& st, std::vector<GuiEvent> events, Clock::time_point now) {
  std::optional<float> new_height;
  for (auto& ev : events) {
    if (auto* s = std::get_if<gui_event::Status>(&ev)) {
      st.screen = screen::Connecting{std::move(s->text)};
    } else if (auto* c = std::get_if<gui_event::Connected>(&ev)) {
      st.connected_at = now;
      st.screen = screen::Connected{std::move(c->path), std::move(c->peer)};
    } else if (auto* f = std::get_if<gui_event::Failed>(&ev)) {
      app_debug_log("main", fmt::format("연결 실패: {}", f->message));
      st.screen = screen::Notice{std::move(f->message)};
      st.gui_events.reset();
      st.worker_started = false;
      if (st.options.auto_join) {
        // A key handed over with --join is not tried a second time.
        st.options.auto_join = false;
        st.options.key.clear();
      }
      if (st.options.self_remote) {
        st.height = kHeightSelfRemoteFailed;
        new_height = st.height;
        st.self_remote_exit_deadline = now + kSelfRemoteExitDelay;
      }
    }
  }
  return new_height;
}

bool redraw_due(WindowState& st, bool took_messages, bool inbox_waiting, Clock::time_point now) {
  bool tick = false;
  if (std::holds_alternative<screen::Connected>(st.screen)) {
    if (!st.last_tick || now - *st.last_tick >= std::chrono::seconds(1)) {
      tick = true;
      st.last_tick = now;
    }
  }
  // A zero delay is the toolkit asking for one more frame to settle after input
  // or a change; short delays are its animations.
  bool toolkit_soon = st.repaint_delay && *st.repaint_delay < std::chrono::milliseconds(100);
  return took_messages || inbox_waiting || tick || toolkit_soon;
}

WakePlan plan_next_wake(const WindowState& st, Clock::time_point now) {
  WakePlan plan;
  if (st.gui_events) {
    plan.wake_at = now + kWorkerPollInterval;
  } else if (st.repaint_delay && *st.repaint_delay == Clock::duration::zero()) {
    plan.redraw_now = true;
  } else {
    Clock::duration d =
        st.repaint_delay ? std::min<Clock::duration>(*st.repaint_delay, kLongestSleep) : Clock::duration(kLongestSleep);
    plan.wake_at = now + d;
  }
  if (st.self_remote_exit_deadline && (!plan.wake_at || *st.self_remote_exit_deadline < *plan.wake_at))
    plan.wake_at = std::max(now, *st.self_remote_exit_deadline);
  return plan;
}

int64_t elapsed_seconds(const WindowState& st, Clock::time_point now) {
  if (!st.connected_at) return 0;
  auto d = std::chrono::duration_cast<std::chrono::seconds>(now - *st.connected_at).count();
  return d < 0 ? 0 : d;
}

}  // namespace drovane::target
