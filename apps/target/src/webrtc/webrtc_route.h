#pragma once
// The browser road's rules apart from its gate connection: the agent's
// messages by data-channel label into the session's route, the wait for the
// agent's "control" and "chat" channels, the dead-agent watch, and the road's
// end triggers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drovane/protocol/codec.h"
#include "drovane/webrtc/peer.h"
#include "drovane/webrtc/stats.h"
#include "session/session.h"

namespace drovane::target {

// The channel of a data-channel label (compared byte for byte): "input",
// "control", "chat", "file", "clip" and the others of the session's channels;
// nothing for an unknown label.
std::optional<protocol::ChannelId> channel_for_label(std::string_view label);

// One message of the agent on the data channel `label`, into the session's
// route; a message on an unknown label is ignored.
void route_data_channel_message(Session& session, const std::string& label, std::span<const uint8_t> message);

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

// The browser road's dead agent. A page that closes its connection ends it at
// once (DTLS and SCTP close), and one that vanishes fails the ICE agent's
// consent checks, which take close to a minute. Sooner than that: the agent's
// browser sends RTCP every second or so, with or without video to report on;
// when neither RTCP nor a data-channel message came for this long, the
// connection counts as dead (the time after which ICE consent is lost).
inline constexpr std::chrono::seconds kBrowserAgentSilenceLimit{30};
inline constexpr std::chrono::seconds kBrowserAgentSilenceCheck{1};
// Before the first report or message, the time watched counts as silence.
bool agent_gone_silent(const webrtc::StatsSnapshot& stats, std::chrono::milliseconds watched);

// The session's end triggers of this road: each logs and has the session end
// (the session-end thread in the app).
void on_webrtc_dead(Session& session);
void on_signalling_closed(Session& session);

}  // namespace drovane::target
