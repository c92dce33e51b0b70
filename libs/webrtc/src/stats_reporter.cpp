#include "drovane/webrtc/stats_reporter.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "drovane/base/frame_trace.h"
#include "drovane/base/log.h"

namespace drovane::webrtc {

void webrtc_stats_reporter(std::shared_ptr<WebRtcPeer> peer, std::stop_token stop) {
  const std::shared_ptr<WebRtcStats> stats = peer->stats();
  run_stats_reporter(
      *stats,
      [&stop] {
        // Sleeps the interval unless a stop comes first.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        (void)cv.wait_for(lk, stop, kStatsInterval, [] { return false; });
        return !stop.stop_requested();
      },
      [](std::string_view line) {
        base::debug_log("main", line);
        // The frame trace's records (when it is on) go out at the same pace.
        base::flush_frame_trace();
      });
}

void stats_reporter_thread_entry(std::shared_ptr<WebRtcPeer> peer, std::stop_token stop) {
  webrtc_stats_reporter(std::move(peer), std::move(stop));
}

}  // namespace drovane::webrtc
