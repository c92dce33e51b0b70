#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The session's WebRTC counters and the reporter that writes one diagnostic
// line about them every 2 s.
namespace drovane::webrtc {

// Whole milliseconds since `start`, plus one, so that 0 can mean "never".
std::uint64_t elapsed_ms_plus_one(std::chrono::steady_clock::time_point start,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Shared counters of one session. Counters are incremented atomically, the
// other fields are plain stores; readers take snapshots without a lock, so
// the fields of one snapshot may stem from slightly different moments.
struct WebRtcStats {
  explicit WebRtcStats(std::chrono::steady_clock::time_point start_instant = std::chrono::steady_clock::now())
      : start(start_instant) {}

  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> write_failures{0};
  std::atomic<std::uint64_t> rtcp_count{0};
  std::atomic<std::uint64_t> last_rtcp_ms{0};     // elapsed_ms_plus_one; 0: never
  std::atomic<std::uint64_t> report_sequence{0};  // extended highest sequence + 1; 0: no report yet
  std::atomic<std::uint64_t> report_fraction_lost{0};
  std::atomic<std::uint64_t> report_total_lost{0};
  std::atomic<std::uint64_t> picture_loss_count{0};
  std::atomic<std::uint64_t> agent_messages{0};
  std::atomic<std::uint64_t> last_agent_message_ms{0};  // elapsed_ms_plus_one; 0: never
  // Any RTCP read of the browser, about the video or not: a sign of life.
  std::atomic<std::uint64_t> last_browser_rtcp_ms{0};  // elapsed_ms_plus_one; 0: never
  const std::chrono::steady_clock::time_point start;
};

struct StatsSnapshot {
  std::optional<std::uint64_t> rtcp_age_ms;
  std::optional<std::uint64_t> agent_message_age_ms;
  std::optional<std::uint64_t> browser_rtcp_age_ms;
  bool report_present = false;
  std::uint32_t report_sequence = 0;  // the stored value minus one
  std::uint64_t frames = 0;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t write_failures = 0;
  std::uint64_t rtcp_count = 0;
  std::uint64_t picture_loss_count = 0;
  std::uint64_t agent_messages = 0;
  std::uint32_t total_lost = 0;
  std::uint8_t fraction_lost = 0;
};

// Every counter loaded once; each age from its own reading of the clock.
StatsSnapshot take_stats_snapshot(const WebRtcStats& stats);

// "{:.1}s 전" of the milliseconds, or "없음".
std::string format_event_age(std::optional<std::uint64_t> age_ms);

// The "(webrtc)diag 2s: ..." line for one interval.
std::string format_stats_line(const StatsSnapshot& previous, const StatsSnapshot& current);

inline constexpr std::chrono::seconds kStatsInterval{2};

// The reporting loop over `stats`: sleeps through `sleep_interval` (false ends
// the loop) and hands each line to `log`.
void run_stats_reporter(const WebRtcStats& stats, const std::function<bool()>& sleep_interval,
                        const std::function<void(std::string_view)>& log);

}  // namespace drovane::webrtc
