/*
 * Runs one session: routes each agent message by channel to its handler, and drives the start-up,
 * capture loop and teardown steps in the order the road's opening requires. Routes reach the
 * workers through OnceSlots that are filled as each worker starts, so messages that arrive earlier
 * are dropped. Threads start only through spawn, which refuses once a stop has been requested.
 * stop and tear_down close the worker queues so that blocked threads wake up, then join or detach
 * the threads and release the road.
 */
#include "session/session.h"

#include <condition_variable>
#include <string_view>

#include <fmt/format.h>

#include "capture/capture_loop.h"
#include "drovane/base/channel.h"
#include "drovane/base/thread.h"
#include "drovane/base/utf8.h"
#include "drovane/protocol/control.h"
#include "log/app_log.h"
#include "media/audio_switch.h"
#include "session_parts/control_handler.h"
#include "session_parts/session_threads.h"
#include "session_parts/sinks.h"
#include "session_parts/video_rates.h"

namespace drovane::target {

using protocol::ChannelId;

void route_session_message(SessionRoutes& routes, ChannelId channel, std::span<const uint8_t> message) {
  switch (channel) {
    case ChannelId::Input:
      (void)routes.input_route->forward(message);
      break;
    case ChannelId::Control:
      handle_control_message(
          message, *routes.control, *routes.agent_info,
          [&routes](const protocol::ControlMsg& reply) {
            // Replies go out only after enable_replies has filled the reply slot; before that they
            // are dropped.
            if (const ChatSink* chat = routes.reply.get(); chat && chat->sink) send_control_message(*chat->sink, reply);
          },
          routes.end_session);
      break;
    case ChannelId::Chat:
      if (routes.plain_text_chat) {
        // The bytes are read as text and pushed only if they are valid UTF-8.
        const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
        // The inbox is bounded: a line that finds it full is not shown.
        if (!base::utf8_error(text)) (void)routes.chat_inbox->push(std::string(text));
      } else if (const ChatSink* chat = routes.reply.get(); chat && chat->sink) {
        // A native line is acknowledged through the same reply sink, so native chat is also
        // ignored until replies are enabled.
        receive_native_chat_message(message, *chat->sink, *routes.chat_inbox);
      }
      break;
    case ChannelId::File:
      // Dropped until start_file_service fills the slot, or for good if the service failed to
      // start.
      if (const FileServiceHandle* files = routes.files.get()) decode_file_request(*files, message);
      break;
    case ChannelId::Clip:
      if (const ClipRoute* clip = routes.clip.get()) route_clip_message(*clip->queue, message, clip->answers.get());
      break;
    default:
      break;  // video channels and audio are never sent to the target app
  }
}

Session::Session(SessionParams params, bool plain_text_chat, std::function<void()> on_end, SessionThreads threads)
    : params_(std::move(params)), on_end_(std::move(on_end)), thread_mode_(threads) {
  routes_.plain_text_chat = plain_text_chat;
  routes_.chat_inbox = params_.chat_inbox;
  routes_.agent_info = params_.agent_info;
  // The lambda captures this, so routes_ must not outlive the session.
  routes_.end_session = [this] { end(); };
}

Session::~Session() { tear_down(); }

bool Session::run(Road& road) {
  std::optional<RoadSinks> sinks = road.open(*this);
  // Nothing has been started yet, so there is nothing to tear down.
  if (!sinks) return false;
  attach_road(std::move(*sinks));
  register_for_exit();
  // On the native road, the opening message and chat sender come before the workers; on the
  // browser road, they come only after wait_for_agent, once replies are already enabled.
  const bool opening_first = road.opening() == Road::Opening::BeforeSessionThreads;
  if (opening_first) open_conversation();
  start_file_service();
  start_clipboard_worker();
  start_remote_audio();
  enable_replies();
  if (!opening_first) {
    road.wait_for_agent(*this);
    open_conversation();
  }
  road.start_threads(*this);
  run_capture_loop();
  // In the app, keep_alive never returns because nothing requests a stop.
  keep_alive();
  tear_down();
  return true;
}

void Session::open_conversation() {
  send_opening_control_message();
  start_chat_sender();
}

void Session::end() {
  if (stopped()) return;
  // on_end replaces the exits, so tests never trigger the process-ending routines.
  if (on_end_)
    on_end_();
  else if (params_.exits.end)
    params_.exits.end();
}

void Session::end_on_this_thread() {
  if (stopped()) return;
  if (on_end_)
    on_end_();
  else if (params_.exits.end_on_this_thread)
    params_.exits.end_on_this_thread();
}

void Session::attach_road(RoadSinks road) {
  road_ = std::move(road);
  // The quota is created here, before start_file_service and start_clipboard_worker, which share
  // it.
  quota_ = std::make_shared<RelayQuota>(road_.relayed);
}

void Session::register_for_exit() {
  // Without keep_sink, registered_for_exit_ stays false, so teardown does not call it with
  // nullptr.
  if (!params_.exits.keep_sink) return;
  params_.exits.keep_sink(road_.data);
  registered_for_exit_ = true;
}

void Session::send_opening_control_message() { send_control_message(*road_.data, protocol::opening_control_message()); }

void Session::enable_replies() { (void)routes_.reply.set(chat()); }

void Session::start_chat_sender() {
  // The session keeps its own copy of the outbox's receiving end: closing it
  // is how a teardown ends the sender while the window still holds the other end.
  spawn("chat-send", [outbox = params_.chat_outbox, chat = chat()]() mutable {
    chat_send_thread_entry(std::move(outbox), std::move(chat));
  });
}

ThreadStarter Session::starter() {
  return [this](const char* name, std::function<void()> body) { return spawn(name, std::move(body)); };
}

void Session::start_file_service() {
  if (auto files = target::start_file_service(road_.data, quota_, *params_.desktop, starter()))
    (void)routes_.files.set(std::move(*files));
}

void Session::start_clipboard_worker() {
  if (auto clip = target::start_clipboard_worker(road_.data, quota_, *params_.desktop, starter()))
    (void)routes_.clip.set(ClipRoute{std::move(clip), road_.data});
}

void Session::start_remote_audio() {
  spawn("remote-audio", [audio = routes_.control->audio, stop = stop_token()] { audio_encoder_loop(*audio, stop); });
}

bool Session::start_thread(const char* name, std::function<void(std::stop_token)> body) {
  // Wraps the body so it receives the session's stop token as its argument.
  return spawn(name, [body = std::move(body), stop = stop_token()] { body(stop); });
}

void Session::run_capture_loop() {
  // make_video is called once per capture loop, so the road must have set it.
  std::unique_ptr<VideoSink> video = road_.make_video();
  CaptureLoopDeps deps = capture_loop_deps(params_.desktop);
  deps.stop = stop_token();
  const ChatSink data = chat();
  // The relayed flag selects both the start bitrate and the loop's relayed mode.
  capture_encode_loop(*video, data, *params_.chat_inbox, *routes_.control, *routes_.input_route, params_.inject,
                      start_bitrate(road_.relayed), road_.relayed, deps);
}

void Session::keep_alive() {
  while (pause(stop_token(), std::chrono::hours(1))) {
  }
}

bool Session::pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  (void)cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool Session::spawn(const char* name, std::function<void()> body) {
  std::lock_guard lk(threads_mu_);
  // Checking under threads_mu_ means tear_down's swap, which takes the same lock, sees every
  // thread that was started.
  if (stopped()) return false;  // a teardown has begun: nothing new starts
  auto t = base::spawn_named(name, std::move(body));
  if (!t) {
    app_debug_log("main", fmt::format("스레드 시작 실패: {}", name));
    return false;
  }
  // Detached threads are never joined; in that mode tear_down finds nothing to join.
  if (thread_mode_ == SessionThreads::Detached)
    t->detach();
  else
    threads_.push_back(std::move(*t));
  return true;
}

void Session::close_worker_queues() {
  // Closing the outbox ends chat_send_loop's recv loop.
  params_.chat_outbox.close();
  if (const FileServiceHandle* files = routes_.files.get()) {
    files->requests->close();
    files->acks->close();
  }
  if (const ClipRoute* clip = routes_.clip.get()) clip->queue->close();
}

void Session::stop() {
  // The stop is requested before the queues close, so a spawn that races with it is refused rather
  // than left blocked on a closed queue.
  stop_.request_stop();
  close_worker_queues();
}

void Session::tear_down() {
  // Both run and the destructor call this, and call_once makes the second call a no-op.
  std::call_once(torn_down_, [this] {
    stop();
    // A worker started just before the stop may have filled its slot after
    // the queues were closed; by now every step is done.
    close_worker_queues();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(threads_mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      // Joining the current thread would fail, so that thread is detached instead.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();  // the last owner let go on one of the session's own threads
      else
        t.join();
    }
    // The input thread ends with its forwarder.
    routes_.input_route->clear();
    // Removes the data sink handed out for the exit, so it no longer points at a torn-down road.
    if (registered_for_exit_) params_.exits.keep_sink(nullptr);
    if (road_.close) road_.close();
    // Resetting the road drops the session's hold on the data sink and the video factory.
    road_ = {};
  });
}

bool run_session(Road& road, SessionParams params, SessionEnding ending) {
  auto session =
      std::make_shared<Session>(std::move(params), road.plain_text_chat(), std::move(ending.on_end),
                                ending.stop.stop_possible() ? SessionThreads::Joined : SessionThreads::Detached);
  // Captures the shared_ptr so the session outlives a stop request from another thread; if stop is
  // already requested, the callback runs here at once.
  const std::stop_callback on_stop(ending.stop, [session] { session->stop(); });
  return session->run(road);
}

}  // namespace drovane::target
