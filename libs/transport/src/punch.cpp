/*
 * Runs a UDP hole-punch attempt toward a peer's local and public candidates, then checks that the
 * path carries traffic both ways before reporting success. run_punch_attempt sends a PUNCH to
 * every target each round and answers any PUNCH it receives with an ACK. On the first ACK or PROBE
 * it hands the socket to verify_punched_path, and that result decides between a PunchOutcome and a
 * one-way error. Both loops wait in recv_from_until only until the nearer of the next send time
 * and the deadline, so sending keeps its pace while they wait. Helpers format diagnostics for the
 * PunchLog callback, which may be empty.
 */
#include "drovane/transport/punch.h"

#include <algorithm>

#include <fmt/format.h>

namespace drovane::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Each marker char is cast to uint8_t before comparing, so the test is byte for byte, and a
// datagram shorter than the marker never matches.
bool starts_with(std::span<const uint8_t> d, std::string_view m) {
  return d.size() >= m.size() &&
         std::equal(m.begin(), m.end(), d.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; });
}
// Exact match: the same length as well as the same bytes, so a longer datagram that merely begins
// with the marker fails.
bool equals(std::span<const uint8_t> d, std::string_view m) { return d.size() == m.size() && starts_with(d, m); }

// Renders endpoints as "[a, b]". An empty vector gives "[]".
std::string list_text(const std::vector<udp::endpoint>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += format_addr(v[i]);
  }
  return s + "]";
}

template <class T>
std::string opt_text(const std::optional<T>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", *v);
}
std::string opt_addr_text(const std::optional<udp::endpoint>& v) {
  return v ? fmt::format("Some({})", format_addr(*v)) : std::string("None");
}

// Whole seconds print without a fraction: 3000 ms gives "3s" and 1500 ms gives "1.5s".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}s", double(d.count()) / 1000.0);
}

// Logging is optional. With an empty callback the line is dropped.
void emit(const PunchLog& log, std::string_view line) {
  if (log) log(line);
}

}  // namespace

std::string format_transport_error(const TransportError& e) {
  switch (e.kind) {
    case TransportError::Kind::Stun:
      return "STUN error: " + e.text;
    case TransportError::Kind::Signaling:
      return "signaling error: " + e.text;
    case TransportError::Kind::Punch:
      return "hole punch failed: " + e.text;
    case TransportError::Kind::Io:
      return "io error: " + e.text;
  }
  // Reached only for a kind value outside the four cases; the bare text is returned.
  return e.text;
}

// PUNCH and PROBE match by prefix, but ACK must match exactly. Anything else is Other and is only
// counted by the caller.
PunchDatagram classify_punch_datagram(std::span<const uint8_t> d) {
  if (starts_with(d, kPunchMarker)) return PunchDatagram::Punch;
  if (equals(d, kAckMarker)) return PunchDatagram::Ack;
  if (starts_with(d, kProbeMarker)) return PunchDatagram::Probe;
  return PunchDatagram::Other;
}

std::string_view matched_candidate_label(const udp::endpoint& addr, const udp::endpoint&,
                                         const udp::endpoint& peer_local) {
  // Any address other than the peer's local candidate is labelled "public".
  return addr == peer_local ? "local" : "public";
}

std::vector<udp::endpoint> punch_targets(const udp::endpoint& peer_public, const udp::endpoint& peer_local,
                                         bool local_only) {
  // The local candidate always comes first. The public one is added only when local_only is false
  // and it differs, so identical candidates are not punched twice.
  std::vector<udp::endpoint> t{peer_local};
  if (!local_only && peer_public != peer_local) t.push_back(peer_public);
  return t;
}

// Example: 3723004 ms gives secs 3723 and ms 4. kst is 36123, so day is 36123 and the text is
// "10:02:03.004 (epoch 3723.004)". A time before the epoch gives "?".
std::string punch_clock_text(std::chrono::system_clock::time_point t) {
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (ms_total < 0) return "?";
  int64_t secs = ms_total / 1000;
  int64_t ms = ms_total % 1000;
  int64_t kst = secs + 32400;  // UTC+9
  int64_t day = kst % 86400;
  return fmt::format("{:02}:{:02}:{:02}.{:03} (epoch {}.{:03})", day / 3600, (day / 60) % 60, day % 60, ms, secs, ms);
}

// Returns true only when a PROBE arrives from addr itself. It returns false when the window ends
// or on a receive error that is not transient. Datagrams from other sources are counted and
// dropped.
asio::awaitable<bool> verify_punched_path(udp::socket& sock, udp::endpoint addr, PunchLog log) {
  const std::string peer = format_addr(addr);
  auto deadline = SteadyClock::now() + kVerifyWindow;
  // next_probe starts at now, so the first pass sends at once.
  auto next_probe = SteadyClock::now();
  auto round_began = SteadyClock::now();
  uint32_t probes_sent = 0, probes_recv = 0, dropped_other_src = 0;
  std::optional<udp::endpoint> last_dropped_from;
  std::array<uint8_t, 2048> buf;
  for (;;) {
    auto now = SteadyClock::now();
    if (now >= deadline) {
      emit(log, fmt::format("[verify] ⏱️ 타임아웃 peer={} probes_sent={} probes_recv={} dropped_other_src={} "
                            "last_dropped_from={} → 단방향 판정",
                            peer, probes_sent, probes_recv, dropped_other_src, opt_addr_text(last_dropped_from)));
      co_return false;
    }
    if (now >= next_probe) {
      // Both markers go out each round, so a peer still in run_punch_attempt enters its own
      // verification on either one.
      send_datagram(sock, kProbeMarker, addr);
      send_datagram(sock, kAckMarker, addr);
      ++probes_sent;
      round_began = now;
      next_probe = now + kProbeInterval;
    }
    // A timeout here only loops back, either to send the next probe or to hit the deadline check.
    auto r = co_await recv_from_until(sock, buf, std::min(next_probe, deadline));
    if (r.timed_out) continue;
    if (r.ec) {
      if (is_transient_udp_error(r.ec)) continue;
      emit(log, fmt::format("[verify] recv 에러 peer={}: {} → 단방향 판정", peer, r.ec.message()));
      co_return false;
    }
    if (r.from != addr) {
      ++dropped_other_src;
      last_dropped_from = r.from;
      continue;
    }
    // Counts any datagram from addr, not only PROBEs.
    ++probes_recv;
    if (classify_punch_datagram(std::span(buf.data(), r.size)) == PunchDatagram::Probe) {
      // Three extra PROBEs before returning, so the losing of one still leaves the peer able to
      // finish its own verification.
      for (int i = 0; i < 3; ++i) send_datagram(sock, kProbeMarker, addr);
      emit(log, fmt::format("[verify] ✅ 역방향 확인 peer={} probes_sent={} dropped_other_src={}", peer, probes_sent,
                            dropped_other_src));
      co_return true;
    }
    // A late PUNCH or ACK: the peer is there, so probe again soon.
    if (SteadyClock::now() - round_began >= kEarlyProbeGap) next_probe = SteadyClock::now();
  }
}

asio::awaitable<std::expected<PunchOutcome, TransportError>> run_punch_attempt(std::chrono::milliseconds duration,
                                                                               udp::socket& sock,
                                                                               udp::endpoint peer_public,
                                                                               udp::endpoint peer_local,
                                                                               bool local_only, PunchLog log) {
  // Targets are fixed for the whole attempt and reused for every round and for the final log line.
  const auto targets = punch_targets(peer_public, peer_local, local_only);
  const std::string targets_text = list_text(targets);
  emit(log, fmt::format("\n===== [punch] 새 시도 t={} local_only={} timeout={} targets={} peer.local={} peer.public={}",
                        punch_clock_text(std::chrono::system_clock::now()), local_only, seconds_text(duration),
                        targets_text, format_addr(peer_local), format_addr(peer_public)));

  // These counters only feed the diagnostic line logged at the deadline.
  uint32_t attempts = 0, punch_recv = 0, other_recv = 0, send_err = 0;
  std::optional<std::string> first_send_err;
  std::optional<uint32_t> first_punch_at;
  std::vector<udp::endpoint> other_sources;
  // Transient receive errors are logged once and then ignored.
  bool transient_logged = false;

  auto label_of = [&](const udp::endpoint& a) { return matched_candidate_label(a, peer_public, peer_local); };
  auto one_way = [&](std::string_view label, const udp::endpoint& a) {
    return TransportError{
        TransportError::Kind::Punch,
        fmt::format("path {} to {} confirmed one-way only (no reverse data) — falling back", label, format_addr(a))};
  };

  // The loop ends at this deadline. next_round starts at now, so the first round is sent at once.
  const auto deadline = SteadyClock::now() + duration;
  auto next_round = SteadyClock::now();
  std::array<uint8_t, 2048> buf;
  while (SteadyClock::now() < deadline) {
    if (SteadyClock::now() >= next_round) {
      for (const auto& t : targets) {
        // A failed send does not end the attempt: it is counted, and only the first failure is
        // recorded and logged.
        if (auto ec = send_datagram(sock, kPunchMarker, t)) {
          ++send_err;
          if (!first_send_err) {
            first_send_err = fmt::format("to {}: {}", format_addr(t), ec.message());
            emit(log, fmt::format("[punch] ⚠️ send_to 실패 to={}: {}", format_addr(t), ec.message()));
          }
        }
      }
      ++attempts;
      // The next round is timed from after these sends, so slow sends stretch the interval rather
      // than bunching rounds.
      next_round = SteadyClock::now() + kPunchRoundInterval;
    }
    auto r = co_await recv_from_until(sock, buf, std::min(next_round, deadline));
    if (r.timed_out) continue;
    if (r.ec) {
      if (is_transient_udp_error(r.ec)) {
        if (!transient_logged) {
          transient_logged = true;
          emit(log, fmt::format("[punch] recv 일시 에러(무시하고 계속): {}", r.ec.message()));
        }
        continue;
      }
      // A receive error that is not transient ends the attempt at once with a Punch error.
      co_return std::unexpected(TransportError{TransportError::Kind::Punch, "recv: " + r.ec.message()});
    }
    const auto from = r.from;
    // Sources that are not targets are kept once each, for the deadline log.
    if (std::find(targets.begin(), targets.end(), from) == targets.end() &&
        std::find(other_sources.begin(), other_sources.end(), from) == other_sources.end())
      other_sources.push_back(from);

    const auto kind = classify_punch_datagram(std::span(buf.data(), r.size));
    if (kind == PunchDatagram::Punch) {
      ++punch_recv;
      if (!first_punch_at) {
        first_punch_at = attempts;
        emit(log, fmt::format("[punch] PUNCH 첫 수신 from={} at attempt={}", format_addr(from), attempts));
      }
      // ACK goes back to the actual sender, which may differ from both targets. Punching continues
      // until an ACK or PROBE arrives.
      send_datagram(sock, kAckMarker, from);
    } else if (kind == PunchDatagram::Ack) {
      auto label = label_of(from);
      emit(log, fmt::format("[punch] ACK 수신 from={} path={} attempts={} → verify 진입", format_addr(from), label,
                            attempts));
      // Three ACKs before verifying, so the peer likely sees one and enters its own verification.
      for (int i = 0; i < 3; ++i) send_datagram(sock, kAckMarker, from);
      // Either way the attempt ends here. A failed verification returns the one-way error and does
      // not resume punching.
      if (co_await verify_punched_path(sock, from, log)) {
        emit(log, fmt::format("[punch] ✅ 양방향 확정 from={} path={} → 직결", format_addr(from), label));
        co_return PunchOutcome{from, label};
      }
      emit(log, fmt::format("[punch] ❌ verify 실패(단방향) from={} path={} → 릴레이 폴백", format_addr(from), label));
      co_return std::unexpected(one_way(label, from));
    } else if (kind == PunchDatagram::Probe) {
      auto label = label_of(from);
      emit(log, fmt::format("[punch] PROBE 선수신 from={} path={} attempts={} → verify 진입", format_addr(from), label,
                            attempts));
      // The PROBE is answered with one PROBE, then verification runs on that sender.
      send_datagram(sock, kProbeMarker, from);
      if (co_await verify_punched_path(sock, from, log)) {
        emit(log, fmt::format("[punch] ✅ 양방향 확정(PROBE경로) from={} path={} → 직결", format_addr(from), label));
        co_return PunchOutcome{from, label};
      }
      emit(log,
           fmt::format("[punch] ❌ verify 실패(PROBE경로) from={} path={} → 릴레이 폴백", format_addr(from), label));
      co_return std::unexpected(one_way(label, from));
    } else {
      ++other_recv;
    }
  }
  // Reached only when the deadline passes with no ACK or PROBE.
  emit(log, fmt::format("[punch] ❌ 무응답 데드라인 attempts={} punch_recv={} other_recv={} send_err={} "
                        "first_send_err={} first_punch_at={} 수신source={} targets={} → 릴레이 폴백",
                        attempts, punch_recv, other_recv, send_err, opt_text(first_send_err), opt_text(first_punch_at),
                        list_text(other_sources), targets_text));
  co_return std::unexpected(TransportError{TransportError::Kind::Punch,
                                           fmt::format("no response after {} attempts to {}", attempts, targets_text)});
}

}  // namespace drovane::transport
