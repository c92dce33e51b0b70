#pragma once
// The session engine's road for an agent who works in a browser: the browser
// signalling as a task, the WebRTC sinks, the session threads, the wait for
// the agent's "control" and "chat" channels, and then the capture-and-encode
// loop on the calling thread for the rest of the process.
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "clip/clipboard.h"
#include "drovane/webrtc/ice_config.h"
#include "drovane/webrtc/peer.h"
#include "drovane/webrtc/stats.h"
#include "files/file_service.h"
#include "input/input_route.h"
#include "session/chat.h"
#include "session/control.h"
#include "session/shared_state.h"
#include "worker/gui_event.h"

namespace drovane::target {

// Filled at most once, read without a lock from any thread: a reader that
// finds it empty drops the message at hand.
template <class T>
class OnceSlot {
 public:
  // False when the slot was set already (the value is then dropped).
  bool set(T value) {
    std::lock_guard lk(mu_);
    if (ptr_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ptr_.store(&*value_, std::memory_order_release);
    return true;
  }
  const T* get() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::atomic<const T*> ptr_{nullptr};
};

// The clipboard worker's queue and the sink its refusals are answered on.
struct ClipRoute {
  std::shared_ptr<ClipQueue> queue;
  std::shared_ptr<DataSink> answers;
};

// What the message route of the agent's data channels reaches. The route is
// handed to the peer wrapper before the data sink, the file service and the
// clipboard worker exist; the slots bridge that time.
struct WebRtcRouteTargets {
  std::shared_ptr<SessionControlState> control = std::make_shared<SessionControlState>();
  std::shared_ptr<InputRoute> input_route = std::make_shared<InputRoute>();
  std::shared_ptr<ChatInbox> chat_inbox;
  std::shared_ptr<AgentInfo> agent_info;
  OnceSlot<ChatSink> reply;             // control replies
  OnceSlot<FileServiceHandle> files;    // the file service's queues
  OnceSlot<ClipRoute> clip;             // the clipboard worker's queue
};

// One message of the agent on the data channel `label` (compared byte for
// byte): "input", "control", "chat", "file", "clip"; anything else is ignored.
// Chat must be valid UTF-8 and is shown as it is.
void route_data_channel_message(WebRtcRouteTargets& targets, const std::string& label,
                                std::span<const uint8_t> message);

// How long the session waits for both "control" and "chat": it gives up once
// more than this many whole seconds have passed, polling every 50 ms.
inline constexpr int64_t kChannelWaitSeconds = 14;
inline constexpr std::chrono::milliseconds kChannelPoll{50};

// Whether both the "control" and the "chat" channel are registered ("chat" is
// asked only once "control" is there).
bool wait_control_channel(const webrtc::WebRtcPeer& peer);

struct ChannelWait {
  bool ready = false;
  std::chrono::milliseconds elapsed{0};
};
// Polls `ready` until it holds or the limit passed; `sleep` between polls.
ChannelWait wait_for_channels(const std::function<bool()>& ready,
                              const std::function<std::chrono::steady_clock::time_point()>& now,
                              const std::function<void(std::chrono::milliseconds)>& sleep);

// A page that closes its connection ends it at once (DTLS and SCTP close),
// and one that vanishes fails the ICE agent's consent checks, which take
// close to a minute. Sooner than that: the agent's browser sends RTCP every
// second or so, with or without video to report on; when neither RTCP nor a
// data-channel message came for this long, the connection counts as dead
// (the time after which ICE consent is lost).
inline constexpr std::chrono::seconds kAgentSilenceLimit{30};
inline constexpr std::chrono::seconds kAgentSilenceCheck{1};
// Before the first report or message, the time watched counts as silence.
bool agent_gone_silent(const webrtc::StatsSnapshot& stats, std::chrono::milliseconds watched);

inline constexpr uint32_t kWebRtcStartBitrate = 3'000'000;

struct WebRtcSessionInputs {
  std::string signal_url;  // "wss://{gate}:{port}"
  webrtc::WebRtcIceConfig ice;
  std::string key;
  bool inject = true;
  std::shared_ptr<ChatInbox> chat_inbox;
  ChatOutboxReceiver chat_outbox;
  std::shared_ptr<AgentInfo> agent_info;
  GuiEventSender events;
  std::shared_ptr<platform::Desktop> desktop;
};

// Runs on the session worker's thread with the worker's runtime, which must
// have threads of its own. Returns an error text only when no peer connection
// came about; after the start the process ends through the exit routines.
std::string run_webrtc_session(WebRtcSessionInputs in, const boost::asio::any_io_executor& runtime);

// The session's end triggers of this road: each logs and starts the
// session-end thread.
void on_webrtc_dead();
void on_signalling_closed();

}  // namespace drovane::target
