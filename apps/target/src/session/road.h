#pragma once
// A road a session runs on: the native road (UDP path, KCP, Noise) or the
// browser road (WebRTC). The Session takes the steps of a running session in
// one order (Session::run); a road opens its path, makes the session's
// sinks, delivers the agent's messages into Session::route, watches for a
// dead agent, and says where its order differs from the other road's.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "session_parts/sinks_fwd.h"

namespace drovane::target {

class Session;

// What a road gives the session once it is open. (Every member has an
// initialiser, so a road names only what it sets.)
struct RoadSinks {
  std::shared_ptr<DataSink> data{};
  // Makes the video sink when the capture loop starts.
  std::function<std::unique_ptr<VideoSink>()> make_video{};
  // The path goes through the gate's relay (the start bitrate and frame-rate
  // cap of session_parts/video_rates.h, the relay quota of the file transfers).
  bool relayed = false;
  // Shuts the road when the session is torn down (tests only); may be empty.
  std::function<void()> close{};
};

class Road {
 public:
  // Where the road's opening control message goes, and the chat sender with it.
  enum class Opening : std::uint8_t {
    // Right after the data sink exists, before the session threads (native).
    BeforeSessionThreads,
    // Once the session threads run and wait_for_agent has returned (browser).
    WhenAgentReady,
  };

  virtual ~Road() = default;

  // How the agent's chat travels: as plain UTF-8 text (browser) or as
  // numbered, acknowledged ChatMsg lines (native).
  virtual bool plain_text_chat() const = 0;
  virtual Opening opening() const = 0;

  // Opens the road's path and makes its sinks; from here on the road hands
  // every message of the agent to session.route() (the browser road already
  // while it opens). Nothing when no session came about: the road has told
  // the window or keeps the reason for its caller.
  virtual std::optional<RoadSinks> open(Session& session) = 0;
  // With WhenAgentReady: waits until the agent's side is ready (or the road
  // gives up waiting) and tells the window that the session is up.
  virtual void wait_for_agent(Session& session) = 0;
  // Starts the road's own threads through session.start_thread(): what
  // receives from the agent, and the watch that finds the agent gone and ends
  // the session.
  virtual void start_threads(Session& session) = 0;
};

}  // namespace drovane::target
