/*
 * Turns the shared atomic counters of WebRtcStats into one log line per interval. Event times are
 * stored as elapsed milliseconds plus one, so 0 means "never happened". run_stats_reporter takes a
 * baseline snapshot, and after each interval that sleep_interval allows it takes another and logs
 * the differences and warnings between the two.
 */
#include "drovane/webrtc/stats.h"

#include <fmt/format.h>

namespace drovane::webrtc {

// Adding one lets an event at the very start still be stored as nonzero. 2500 ms after start gives
// 2501, and a time before start gives 1.
std::uint64_t elapsed_ms_plus_one(std::chrono::steady_clock::time_point start,
                                  std::chrono::steady_clock::time_point now) {
  if (now < start) return 1;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()) + 1;
}

namespace {
// Age is the current stored-form time minus the event's, and a recorded time ahead of now gives 0.
std::optional<std::uint64_t> age_of(std::uint64_t last, std::chrono::steady_clock::time_point start) {
  if (last == 0) return std::nullopt;
  const std::uint64_t now = elapsed_ms_plus_one(start);
  return now >= last ? now - last : 0;
}
}  // namespace

StatsSnapshot take_stats_snapshot(const WebRtcStats& s) {
  constexpr auto R = std::memory_order_relaxed;
  StatsSnapshot snap;
  snap.rtcp_age_ms = age_of(s.last_rtcp_ms.load(R), s.start);
  snap.agent_message_age_ms = age_of(s.last_agent_message_ms.load(R), s.start);
  snap.browser_rtcp_age_ms = age_of(s.last_browser_rtcp_ms.load(R), s.start);
  const std::uint64_t seq = s.report_sequence.load(R);
  snap.report_present = seq != 0;
  // The sequence is stored plus one, with 0 meaning no report yet. The wrapped value read when it
  // is 0 is unused because report_present is false.
  snap.report_sequence = static_cast<std::uint32_t>(seq - 1);
  snap.frames = s.frames_sent.load(R);
  snap.packets = s.packets_sent.load(R);
  snap.bytes = s.bytes_sent.load(R);
  snap.write_failures = s.write_failures.load(R);
  snap.rtcp_count = s.rtcp_count.load(R);
  snap.picture_loss_count = s.picture_loss_count.load(R);
  snap.agent_messages = s.agent_messages.load(R);
  snap.total_lost = static_cast<std::uint32_t>(s.report_total_lost.load(R));
  snap.fraction_lost = static_cast<std::uint8_t>(s.report_fraction_lost.load(R));
  return snap;
}

std::string format_event_age(std::optional<std::uint64_t> age_ms) {
  if (!age_ms) return "없음";
  return fmt::format("{:.1f}s 전", static_cast<double>(*age_ms) / 1000.0);
}

std::string format_stats_line(const StatsSnapshot& prev, const StatsSnapshot& cur) {
  // Counters only grow; the differences wrap like the counters would.
  const std::uint64_t frames = cur.frames - prev.frames;
  const std::uint64_t packets = cur.packets - prev.packets;
  // Byte differences are shown in KiB, rounded down.
  const std::uint64_t kb = (cur.bytes - prev.bytes) / 1024;
  const std::uint64_t failures = cur.write_failures - prev.write_failures;
  const std::uint64_t rtcp = cur.rtcp_count - prev.rtcp_count;
  const std::uint64_t pli = cur.picture_loss_count - prev.picture_loss_count;
  const std::uint64_t messages = cur.agent_messages - prev.agent_messages;

  const std::string failure_text = failures != 0 ? fmt::format(" 실패 {}", failures) : std::string();
  const bool both_reports = prev.report_present && cur.report_present;
  const std::string report_text =
      both_reports ? fmt::format("+{}패킷", static_cast<std::uint32_t>(cur.report_sequence - prev.report_sequence))
                   : std::string("없음");
  // RTCP's fraction lost is in 1/256ths, so 64 shows as 25%.
  const unsigned loss_percent = static_cast<unsigned>(cur.fraction_lost) * 100u / 256u;

  std::string warnings;
  // At least 10 packets sent and 2 RTCP received in the interval, while the receiver's highest
  // sequence stayed put, means video is not arriving.
  if (packets >= 10 && rtcp >= 2 && both_reports && cur.report_sequence == prev.report_sequence)
    warnings += " ⚠️영상 미도달";
  // This warns when no RTCP was ever received or the last one is more than 3 s old.
  if (!cur.rtcp_age_ms || *cur.rtcp_age_ms >= 3001) warnings += " ⚠️폰→PC 무수신";

  return fmt::format(
      "(webrtc)diag 2s: 송신 {}장 {}패킷 {}KB{} | 폰 수신보고 {}(손실 {}% 누적 {}) | RTCP {}건(마지막 {}) PLI {} | "
      "폰→PC 메시지 {}건(마지막 {}){}",
      frames, packets, kb, failure_text, report_text, loss_percent, cur.total_lost, rtcp,
      format_event_age(cur.rtcp_age_ms), pli, messages, format_event_age(cur.agent_message_age_ms), warnings);
}

void run_stats_reporter(const WebRtcStats& stats, const std::function<bool()>& sleep_interval,
                        const std::function<void(std::string_view)>& log) {
  StatsSnapshot previous = take_stats_snapshot(stats);
  // The baseline snapshot yields no line of its own, and the loop ends as soon as sleep_interval
  // returns false.
  while (sleep_interval()) {
    StatsSnapshot current = take_stats_snapshot(stats);
    log(format_stats_line(previous, current));
    previous = current;
  }
}

}  // namespace drovane::webrtc
