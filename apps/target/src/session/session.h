#pragma once
// One running session, whichever road carries it. The Session owns the order
// of a running session's steps (run): the road opens its way to the agent and
// makes the sinks, then the session keeps its data sink for the window's
// exit, starts the file service, the clipboard worker, the remote-audio and
// chat threads, sends the opening control message, starts the road's own
// threads, and runs the capture-and-encode loop and the keep-alive. The road
// says where its order differs (session/road.h). Every message from the agent
// enters through route() as a channel and its bytes.
//
// In the app a session is never torn down: the process ends through the exit
// routines, and the session's threads are detached. Tests stop it (stop(), or
// a stop token through SessionEnding) and tear it down: every thread it
// started ends and is joined.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "clip/clipboard.h"
#include "drovane/protocol/codec.h"
#include "files/file_service.h"
#include "files/relay_quota.h"
#include "input/input_route.h"
#include "session/road.h"
#include "session_parts/chat_lines.h"
#include "session_parts/control_handler.h"
#include "session_parts/once_slot.h"
#include "session_parts/session_params.h"
#include "session_parts/shared_state.h"
#include "session_parts/sinks_fwd.h"
#include "session_parts/thread_starter.h"

namespace drovane::target {

// The clipboard worker's queue and the sink its refusals are answered on.
struct ClipRoute {
  std::shared_ptr<ClipQueue> queue;
  std::shared_ptr<DataSink> answers;
};

// What the agent's messages reach. They may arrive before the road has made
// its sinks and started the workers; the slots bridge that time, and a
// message whose target does not exist yet is dropped.
struct SessionRoutes {
  // Chat as plain UTF-8 text (the browser road) or as numbered, acknowledged
  // ChatMsg lines (the native road).
  bool plain_text_chat = false;
  std::shared_ptr<SessionControlState> control = std::make_shared<SessionControlState>();
  std::shared_ptr<InputRoute> input_route = std::make_shared<InputRoute>();
  std::shared_ptr<ChatInbox> chat_inbox;
  std::shared_ptr<AgentInfo> agent_info;
  OnceSlot<ChatSink> reply;           // control replies and chat acknowledgements
  OnceSlot<FileServiceHandle> files;  // the file service's queues
  OnceSlot<ClipRoute> clip;           // the clipboard worker's queue
  // The agent's SessionEnd (must return at once); none: nothing happens.
  std::function<void()> end_session;
};

// One message of the agent on `channel`: input to the input thread, control
// to the control handler, chat into the ChatInbox, file and clip to their
// workers; the video channels, audio and unknown channels are dropped.
void route_session_message(SessionRoutes& routes, protocol::ChannelId channel, std::span<const uint8_t> message);

// How a session ends other than through the process exit (tests only).
struct SessionEnding {
  // Tears the session down once requested: its threads end, the road shuts.
  std::stop_token stop{};
  // In place of the session's exits when it ends from inside (the agent's
  // SessionEnd, a dead agent), which end the process.
  std::function<void()> on_end{};
};

// What becomes of the threads a session starts. In the app none is ever
// joined, so each is detached as it starts; a session that tests tear down
// keeps them to join.
enum class SessionThreads : std::uint8_t { Detached, Joined };

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `on_end`, when set, is what an end from inside does in place of the
  // exits of `params` (tests).
  Session(SessionParams params, bool plain_text_chat, std::function<void()> on_end, SessionThreads threads);
  // Tears down (tests only; a session in the app is never destroyed).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes the session's steps on `road` in order. Returns false at once when
  // the road did not open (it said why); otherwise returns only once the
  // session was stopped (tests), after tearing it down. In the app it never
  // returns: the process ends through the exit routines.
  bool run(Road& road);

  SessionControlState& control() { return *routes_.control; }
  // Whether the agent's input is posted (the window's "no inject" turns it off).
  bool inject() const { return params_.inject; }

  // The one entry of the agent's messages; any thread.
  void route(protocol::ChannelId channel, std::span<const uint8_t> message) {
    route_session_message(routes_, channel, message);
  }
  // The session ended from inside (the agent's SessionEnd, or the road found
  // the agent gone), seen in a handler or an asynchronous task: the exits end
  // it on a thread of their own. Nothing once the session is stopped.
  void end();
  // The same, seen on a plain thread of the road's own that the end may have
  // (the native receive loop's silence).
  void end_on_this_thread();

  // The steps, which run() takes in the road's order (tests take a few of
  // them by hand). The road's sinks come first, once, on the road's thread.
  void attach_road(RoadSinks road);
  void register_for_exit();
  void send_opening_control_message();
  // Control replies and (native) chat acknowledgements go out from here on.
  void enable_replies();
  void start_chat_sender();
  void start_file_service();
  void start_clipboard_worker();
  void start_remote_audio();
  // A thread of the road's own that ends when `stop` is requested.
  bool start_thread(const char* name, std::function<void(std::stop_token)> body);
  // On the calling thread; returns when the loop gives up or the session stops.
  void run_capture_loop();
  // Sleeps in steps of an hour until the session stops (in the app: for ever).
  void keep_alive();

  // Asks every part to end; returns at once, from any thread.
  void stop();
  bool stopped() const { return stop_.stop_requested(); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  // Stops, joins every thread the session started, shuts the road. Called on
  // the road's thread once its steps are done (and by the destructor).
  void tear_down();

  // Sleeps `d` unless `stop` comes first; false when stopped.
  static bool pause(std::stop_token stop, std::chrono::milliseconds d);

 private:
  // Starts a named thread the session owns; logs a refusal.
  bool spawn(const char* name, std::function<void()> body);
  // spawn() as the starter the session's parts take.
  ThreadStarter starter();
  ChatSink chat() const { return ChatSink{road_.data, routes_.plain_text_chat}; }
  // The opening control message and the chat sender, where the road has them.
  void open_conversation();
  void close_worker_queues();

  SessionParams params_;
  SessionRoutes routes_;
  std::function<void()> on_end_;
  RoadSinks road_;
  std::shared_ptr<RelayQuota> quota_;
  SessionThreads thread_mode_;
  bool registered_for_exit_ = false;
  std::stop_source stop_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  std::once_flag torn_down_;
};

// Makes the session that `road` runs and runs it (Session::run). A session
// is made here and nowhere else; `ending` is for tests.
bool run_session(Road& road, SessionParams params, SessionEnding ending = {});

}  // namespace drovane::target
