#pragma once
// The reporter of one peer's counters: a diagnostic line every 2 s.
#include <memory>
#include <stop_token>

#include "drovane/webrtc/peer.h"

namespace drovane::webrtc {

// Every 2 s, a line to the app debug log under "main", until `stop` is
// requested (in the app: for the rest of the process).
void webrtc_stats_reporter(std::shared_ptr<WebRtcPeer> peer, std::stop_token stop = {});

// Thread body for the reporter.
void stats_reporter_thread_entry(std::shared_ptr<WebRtcPeer> peer, std::stop_token stop = {});

}  // namespace drovane::webrtc
