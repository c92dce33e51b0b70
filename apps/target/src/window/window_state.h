#pragma once
// The window's state record and the parts of its event handling that need no
// native window: connect requests, worker reports, redraw and wake-up choices.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lifecycle/options.h"
#include "lifecycle/startup.h"
#include "session_parts/gui_event.h"
#include "session_parts/session_params.h"
#include "session_parts/shared_state.h"
#include "window/chat_history.h"

namespace drovane::target {

using Clock = std::chrono::steady_clock;

namespace screen {
struct KeyEntry {
  bool operator==(const KeyEntry&) const = default;
};
struct Connecting {
  std::string text;
  bool operator==(const Connecting&) const = default;
};
struct Connected {
  std::string path;
  std::string peer;
  bool operator==(const Connected&) const = default;
};
struct Notice {
  std::string message;
  bool operator==(const Notice&) const = default;
};
}  // namespace screen

using Screen = std::variant<screen::KeyEntry, screen::Connecting, screen::Connected, screen::Notice>;

// What runs on the worker thread. The app uses session_worker_thread_entry;
// tests put a scripted worker here.
using WorkerEntry = std::function<void(SessionParams, GuiEventSender)>;

inline constexpr float kWindowWidth = 380.0f;
inline constexpr float kHeightNormal = 640.0f;
inline constexpr float kHeightSelfRemote = 212.0f;
inline constexpr float kHeightSelfRemoteFailed = 320.0f;
inline constexpr float kMinWidth = 340.0f;
inline constexpr float kMinHeightNormal = 520.0f;
inline constexpr auto kWorkerPollInterval = std::chrono::milliseconds(33);
inline constexpr auto kSelfRemoteExitDelay = std::chrono::seconds(3);
inline constexpr auto kLongestSleep = std::chrono::seconds(1);

struct WindowState {
  TargetOptions options;
  Screen screen = screen::KeyEntry{};
  float height = kHeightNormal;

  std::shared_ptr<GuiEventChannel> gui_events;  // the receiving side, while a worker may report
  ChatOutboxSender chat_sender;                 // present once a worker was started
  ChatHistory chat_history;                     // bounded in bytes: the agent decides how much arrives
  std::string chat_input;
  uint32_t chat_input_rows = 1;
  std::shared_ptr<ChatInbox> chat_inbox = std::make_shared<ChatInbox>();
  std::shared_ptr<AgentInfo> agent_info = std::make_shared<AgentInfo>();
  std::shared_ptr<platform::Desktop> desktop;  // handed to each session

  std::optional<Clock::time_point> connected_at;
  std::optional<Clock::time_point> self_remote_exit_deadline;
  std::optional<Clock::time_point> last_tick;
  std::optional<Clock::duration> repaint_delay;  // none: the toolkit asked for nothing
  std::optional<std::string> last_cursor;
  Clock::time_point start_instant = Clock::now();

  bool worker_started = false;
  bool connect_requested = false;
  bool drag_requested = false;
  bool shown = false;
  bool repaint = false;

  WorkerEntry worker_entry;
};

WindowState build_window_state(const StartupPlan& plan, WorkerEntry worker, Clock::time_point now);

// Takes everything the worker has reported so far, without waiting.
std::vector<GuiEvent> take_gui_events(WindowState& st);

// Starts the session worker's thread running `body`; false when the system
// refused one. (The session's parts start theirs through a ThreadStarter,
// session_parts/thread_starter.h, which names each thread.)
using WorkerThreadStarter = std::function<bool(std::function<void()> body)>;

// Handles a pending connect request: starts the worker (true) or shows the
// notice about a missing server or key. Clears the request in every case. A
// worker thread the system refuses is a fatal stop (exit code 101).
bool handle_connect_request(WindowState& st, const WorkerThreadStarter& start_thread);

// Applies the worker's reports in order. Returns the new window height when a
// self-remote failure shrank the window.
std::optional<float> apply_gui_events(WindowState& st, std::vector<GuiEvent> events, Clock::time_point now);

// Whether the loop should draw a frame now (the connected screen's one-second
// tick is taken here).
bool redraw_due(WindowState& st, bool took_messages, bool inbox_waiting, Clock::time_point now);

struct WakePlan {
  bool redraw_now = false;                   // the toolkit wants a frame at once
  std::optional<Clock::time_point> wake_at;  // none: sleep until the next event
};
WakePlan plan_next_wake(const WindowState& st, Clock::time_point now);

// Whole seconds since the session came up (0 before).
int64_t elapsed_seconds(const WindowState& st, Clock::time_point now);

}  // namespace drovane::target
