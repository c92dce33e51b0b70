/*
 * Implements a KCP-style reliable, ordered transport on top of an unreliable datagram Output
 * callback. send cuts data into segments on snd_queue_; flush moves them into snd_buf_ as far as
 * the send, remote and congestion windows allow, then emits acknowledgements, window probes and
 * data batched into datagrams of at most mtu_ bytes. input parses concatenated segments, retires
 * acknowledged ones, updates the RTT estimate and congestion window, and files data through
 * rcv_buf_ into the in-order rcv_queue_ that recv drains. update must be called with a millisecond
 * clock before flush does anything, and check says when it is next needed; sequence numbers and
 * times are compared only through wrapping signed differences.
 */
#include "drovane/transport/kcp.h"

#include <algorithm>
#include <cstring>

#include "drovane/base/byte_order.h"

namespace drovane::transport {

namespace {

// KCP compares sequence numbers and timestamps as signed 32-bit differences
// so that both may wrap.
inline int32_t diff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

// Upper clamp, in milliseconds, for the retransmission timeout computed in update_ack.
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kProbeInit = 7000;     // first window probe after 7 s of a closed window
constexpr uint32_t kProbeLimit = 120000;  // probes at least every 120 s
constexpr uint32_t kMaxFragments = 255;   // frg is one byte (message mode only)

void put32(uint8_t* p, uint32_t v) { base::store_le(p, v); }
uint32_t get32(const uint8_t* p) { return base::load_le<uint32_t>(p); }

}  // namespace

// Writes the header little-endian: conv at offset 0, cmd at 4, frg at 5, the 16-bit wnd at 6, then
// ts, sn, una and len at 8, 12, 16 and 20. out must hold at least 24 bytes.
void kcp_encode_header(const KcpSegmentHeader& h, uint8_t* out) {
  put32(out, h.conv);
  out[4] = h.cmd;
  out[5] = h.frg;
  base::store_le(out + 6, h.wnd);
  put32(out + 8, h.ts);
  put32(out + 12, h.sn);
  put32(out + 16, h.una);
  put32(out + 20, h.len);
}

// Reads 24 bytes from in without any bounds check, so the caller must check the length first, as
// input does before each call.
KcpSegmentHeader kcp_decode_header(const uint8_t* in) {
  KcpSegmentHeader h;
  h.conv = get32(in);
  h.cmd = in[4];
  h.frg = in[5];
  h.wnd = base::load_le<uint16_t>(in + 6);
  h.ts = get32(in + 8);
  h.sn = get32(in + 12);
  h.una = get32(in + 16);
  h.len = get32(in + 20);
  return h;
}

// Reserves out_ at the current mtu_ so that emit normally appends without reallocating.
KcpEngine::KcpEngine(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) { out_.reserve(mtu_); }

// Values outside 50..65535 are ignored and the old mtu stays. mss_ is the payload room left after
// one header, so a header plus a full segment fills exactly one datagram.
void KcpEngine::set_mtu(size_t mtu) {
  if (mtu < 50 || mtu > 65535) return;
  mtu_ = mtu;
  mss_ = mtu - kKcpHeaderLen;
  out_.reserve(mtu_);
}

// With nodelay the minimum RTO drops to 30 ms, the first resend gets no extra delay and backoff
// grows by half instead of doubling. interval is clamped to 10..5000 ms, so 1 becomes 10. resend
// is the duplicate-ack count that triggers fast retransmit, and 0 turns it off in flush.
void KcpEngine::set_nodelay(bool nodelay, uint32_t interval, uint32_t resend, bool no_cwnd) {
  nodelay_ = nodelay;
  if (nodelay) rx_minrto_ = 30;
  interval_ = std::clamp<uint32_t>(interval, 10, 5000);
  fastresend_ = resend;
  no_cwnd_ = no_cwnd;
}

// Floors the value at 1 ms. set_nodelay(true) overwrites rx_minrto_ with 30, so this has to be
// called after it to take effect.
void KcpEngine::set_min_rto(uint32_t ms) { rx_minrto_ = std::max<uint32_t>(1, ms); }

// A zero argument leaves that window unchanged.
void KcpEngine::set_window(uint32_t snd_wnd, uint32_t rcv_wnd) {
  if (snd_wnd > 0) snd_wnd_ = snd_wnd;
  // The receive window may not be smaller than the largest message.
  if (rcv_wnd > 0) rcv_wnd_ = std::max<uint32_t>(rcv_wnd, 128);
}

void KcpEngine::set_stream(bool stream) { stream_ = stream; }

// Returns the number of bytes accepted: all of data, or 0 for empty input or for a message that
// would need more than kMaxFragments segments. Example in stream mode with mss_ 1000: the last
// queued segment holds 600 bytes and 2500 arrive, so 400 top it up and the other 2100 become
// segments of 1000, 1000 and 100.
size_t KcpEngine::send(std::span<const uint8_t> data) {
  if (data.empty()) return 0;
  size_t pos = 0;
  if (stream_ && !snd_queue_.empty()) {
    // Top up the last queued segment first: the stream has no boundaries.
    Segment& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      size_t take = std::min(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + take);
      // In stream mode every segment carries frg 0, because the receiver never reassembles
      // messages.
      last.frg = 0;
      pos = take;
    }
  }
  const size_t rest = data.size() - pos;
  if (rest == 0) return data.size();
  // Rounds up, so 2100 bytes at mss_ 1000 give 3 segments.
  const size_t count = (rest + mss_ - 1) / mss_;
  if (!stream_ && count > kMaxFragments) return 0;
  for (size_t i = 0; i < count; ++i) {
    size_t len = std::min(mss_, data.size() - pos);
    Segment seg;
    seg.data.assign(data.begin() + pos, data.begin() + pos + len);
    // In message mode frg counts down to 0, for example 2, 1, 0 for three segments, so the
    // receiver can tell the final fragment and how many segments a message needs.
    seg.frg = stream_ ? 0 : static_cast<uint8_t>(count - i - 1);
    snd_queue_.push_back(std::move(seg));
    pos += len;
  }
  return data.size();
}

// Keeps a smoothed RTT and its mean deviation. The first sample sets srtt to rtt and rttval to
// rtt/2. Later samples move rttval a quarter of the way toward |rtt - srtt| and srtt an eighth of
// the way toward rtt. The RTO is srtt + max(interval, 4*rttval), clamped to [rx_minrto_, kRtoMax].
// Example: a first sample of 100 ms with a 10 ms interval gives 100 + 200 = 300 ms.
void KcpEngine::update_ack(int32_t rtt) {
  // The sample comes from a timestamp the peer echoes, so it can be anything
  // up to 2^31-1 ms: the weighted sums are taken in 64 bits (the averages
  // themselves stay within the range of the samples).
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    int64_t delta = int64_t{rtt} - rx_srtt_;
    if (delta < 0) delta = -delta;
    rx_rttval_ = static_cast<int32_t>((3 * int64_t{rx_rttval_} + delta) / 4);
    rx_srtt_ = static_cast<int32_t>((7 * int64_t{rx_srtt_} + rtt) / 8);
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  const uint64_t rto = uint64_t(rx_srtt_) + std::max<uint64_t>(interval_, 4 * uint64_t(rx_rttval_));
  rx_rto_ = static_cast<uint32_t>(std::clamp<uint64_t>(rto, rx_minrto_, kRtoMax));
}

// Sets snd_una_ to the oldest sequence number still in flight, or to snd_nxt_ when nothing is in
// flight. It must run after anything removes segments from snd_buf_.
void KcpEngine::shrink_buf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

// Ignores sn outside [snd_una_, snd_nxt_). snd_buf_ is in ascending sn order, because flush
// assigns snd_nxt_++ as it appends, so the scan stops as soon as it passes sn.
void KcpEngine::parse_ack(uint32_t sn) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      snd_buf_.erase(it);
      return;
    }
    if (diff(sn, it->sn) < 0) return;
  }
}

// una is cumulative: every segment whose sn is below it has been received and is dropped from the
// front.
void KcpEngine::parse_una(uint32_t una) {
  while (!snd_buf_.empty() && diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

// The ts test only counts segments that were sent no later than the acknowledged one, so a segment
// resent after it is not charged a skip.
void KcpEngine::parse_fastack(uint32_t sn, uint32_t ts) {
  if (diff(sn, snd_una_) < 0 || diff(sn, snd_nxt_) >= 0) return;
  // Every segment sent before the acknowledged one and still unacknowledged
  // was skipped by the receiver once more.
  for (auto& seg : snd_buf_) {
    if (diff(sn, seg.sn) <= 0) break;
    if (diff(ts, seg.ts) >= 0) ++seg.fastack;
  }
}

// Accepts only sn in [rcv_nxt_, rcv_nxt_ + rcv_wnd_). The backward scan stops at the first smaller
// sn, keeping rcv_buf_ sorted and rejecting repeats.
void KcpEngine::parse_data(Segment&& seg) {
  const uint32_t sn = seg.sn;
  if (diff(sn, rcv_nxt_ + rcv_wnd_) >= 0 || diff(sn, rcv_nxt_) < 0) return;
  // rcv_buf_ is sorted by sn; new segments are usually at the end.
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) return;  // duplicate
    if (diff(sn, prev->sn) > 0) break;
    it = prev;
  }
  rcv_buf_.insert(it, std::move(seg));
  move_to_rcv_queue();
}

// Moves only a contiguous run starting at rcv_nxt_. It stops at a gap or once rcv_queue_ holds
// rcv_wnd_ segments, and recv calls it again when room frees up.
void KcpEngine::move_to_rcv_queue() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

// Processes one datagram of back-to-back segments. On a bad header it stops and returns false with
// err set, but the segments before it have already been applied. After the loop it counts fast-ack
// skips once, for the highest acknowledged sn, and grows the congestion window if snd_una_
// advanced.
bool KcpEngine::input(std::span<const uint8_t> datagram, KcpInputError* err) {
  auto fail = [&](KcpInputError e) {
    if (err) *err = e;
    return false;
  };
  if (datagram.size() < kKcpHeaderLen) return fail(KcpInputError::TooShort);
  // Snapshot used after the loop to tell whether this datagram acknowledged anything new.
  const uint32_t prev_una = snd_una_;
  bool got_ack = false;
  uint32_t max_ack = 0, latest_ts = 0;
  size_t pos = 0;
  bool ok = true;
  KcpInputError why{};
  while (datagram.size() - pos >= kKcpHeaderLen) {
    KcpSegmentHeader h = kcp_decode_header(datagram.data() + pos);
    pos += kKcpHeaderLen;
    if (h.conv != conv_) {
      ok = false;
      why = KcpInputError::WrongConv;
      break;
    }
    // Compared against the bytes remaining after the header, so the payload can never run past the
    // datagram.
    if (h.len > datagram.size() - pos) {
      ok = false;
      why = KcpInputError::BadLength;
      break;
    }
    if (h.cmd != kKcpCmdPush && h.cmd != kKcpCmdAck && h.cmd != kKcpCmdWask && h.cmd != kKcpCmdWins) {
      ok = false;
      why = KcpInputError::BadCommand;
      break;
    }
    // Every segment type carries the peer's free receive window, including WASK and WINS.
    rmt_wnd_ = h.wnd;
    parse_una(h.una);
    shrink_buf();
    switch (h.cmd) {
      case kKcpCmdAck:
        // Takes an RTT sample only when the echoed timestamp is not in the future. For example,
        // current_ 5000 and ts 4880 give 120 ms.
        if (diff(current_, h.ts) >= 0) update_ack(diff(current_, h.ts));
        parse_ack(h.sn);
        shrink_buf();
        // Keeps the highest acknowledged sn in this datagram, with its ts, for the single
        // parse_fastack call after the loop.
        if (!got_ack) {
          got_ack = true;
          max_ack = h.sn;
          latest_ts = h.ts;
        } else if (diff(h.sn, max_ack) > 0) {
          max_ack = h.sn;
          latest_ts = h.ts;
        }
        break;
      case kKcpCmdPush:
        // A PUSH below the top of the window is acknowledged even if it is already delivered (sn <
        // rcv_nxt_), so the peer stops resending it, but only new ones are stored. Beyond the
        // window it is neither acknowledged nor kept.
        if (diff(h.sn, rcv_nxt_ + rcv_wnd_) < 0) {
          acklist_.emplace_back(h.sn, h.ts);
          if (diff(h.sn, rcv_nxt_) >= 0) {
            Segment seg;
            seg.sn = h.sn;
            seg.ts = h.ts;
            seg.frg = h.frg;
            seg.data.assign(datagram.begin() + pos, datagram.begin() + pos + h.len);
            parse_data(std::move(seg));
          }
        }
        break;
      case kKcpCmdWask:
        probe_ask_tell_ = true;  // answer with our window on the next flush
        break;
      case kKcpCmdWins:
        break;  // the window was taken from the header above
    }
    pos += h.len;
  }
  if (got_ack) parse_fastack(max_ack, latest_ts);
  // Congestion window growth (only when the congestion window is in use).
  if (!no_cwnd_ && diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += static_cast<uint32_t>(mss_);
    } else {
      if (incr_ < mss_) incr_ = static_cast<uint32_t>(mss_);
      incr_ += static_cast<uint32_t>((mss_ * mss_) / incr_ + (mss_ / 16));
      if ((cwnd_ + 1) * mss_ <= incr_) cwnd_ = static_cast<uint32_t>((incr_ + mss_ - 1) / (mss_ ? mss_ : 1));
    }
    // The congestion window never exceeds what the peer last advertised.
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = static_cast<uint32_t>(rmt_wnd_ * mss_);
    }
  }
  // Errors are reported only after the ack and window bookkeeping above, so partly valid datagrams
  // still count.
  if (!ok) return fail(why);
  // Trailing bytes too few for another header make the whole call fail as TooShort, though the
  // earlier segments were applied.
  if (pos != datagram.size()) return fail(KcpInputError::TooShort);
  return true;
}

// Returns the byte size of the next complete message, or 0 if none is ready. A fragmented message
// is complete once frg+1 segments are queued; rcv_queue_ holds only contiguous segments, so the
// count is enough.
size_t KcpEngine::peek_size() const {
  if (rcv_queue_.empty()) return 0;
  if (stream_ || rcv_queue_.front().frg == 0) return rcv_queue_.front().data.size();
  if (rcv_queue_.size() < static_cast<size_t>(rcv_queue_.front().frg) + 1) return 0;
  size_t total = 0;
  for (const auto& s : rcv_queue_) {
    total += s.data.size();
    if (s.frg == 0) break;
  }
  return total;
}

// Stream mode copies whole segments while each fits in the space left and never splits one, so a
// buffer smaller than the front segment yields 0. Message mode copies exactly one whole message,
// or nothing if it does not fit.
size_t KcpEngine::recv(std::span<uint8_t> out) {
  // Recorded before draining, so that reopening a full window can be announced below.
  const bool was_full = rcv_queue_.size() >= rcv_wnd_;
  size_t n = 0;
  if (stream_) {
    while (!rcv_queue_.empty() && rcv_queue_.front().data.size() <= out.size() - n) {
      auto& d = rcv_queue_.front().data;
      if (!d.empty()) std::memcpy(out.data() + n, d.data(), d.size());
      n += d.size();
      rcv_queue_.pop_front();
    }
  } else {
    const size_t want = peek_size();
    if (want == 0 || want > out.size()) return 0;
    while (!rcv_queue_.empty()) {
      auto& s = rcv_queue_.front();
      if (!s.data.empty()) std::memcpy(out.data() + n, s.data.data(), s.data.size());
      n += s.data.size();
      const bool last = s.frg == 0;
      rcv_queue_.pop_front();
      if (last) break;
    }
  }
  // Freed queue room lets segments already buffered in order move up.
  move_to_rcv_queue();
  // Tell the sender at once that a full window has opened again.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ask_tell_ = true;
  return n;
}

// Capped at 0xFFFF because the header's window field is 16 bits.
uint16_t KcpEngine::unused_window() const {
  if (rcv_queue_.size() >= rcv_wnd_) return 0;
  return static_cast<uint16_t>(std::min<size_t>(rcv_wnd_ - rcv_queue_.size(), 0xFFFF));
}

// If header plus payload would overflow mtu_, the pending datagram goes out first, so segments are
// never split across datagrams.
void KcpEngine::emit(const KcpSegmentHeader& h, std::span<const uint8_t> data) {
  if (out_.size() + kKcpHeaderLen + data.size() > mtu_) flush_out();
  const size_t at = out_.size();
  out_.resize(at + kKcpHeaderLen);
  kcp_encode_header(h, out_.data() + at);
  out_.insert(out_.end(), data.begin(), data.end());
}

// Makes one Output call per datagram; out_ is cleared and reused once the callback returns.
void KcpEngine::flush_out() {
  if (out_.empty()) return;
  ++stats_.datagrams_out;
  if (output_) output_(out_);
  out_.clear();
}

// Works in a fixed order: acknowledgements, window probe and window report, moving queued segments
// into flight, first sends and resends, then congestion reactions. It does nothing until update
// has run once.
void KcpEngine::flush() {
  if (!updated_) return;
  KcpSegmentHeader h;
  h.conv = conv_;
  h.wnd = unused_window();
  // una tells the peer that everything below rcv_nxt_ has arrived.
  h.una = rcv_nxt_;

  // Acknowledgements first.
  h.cmd = kKcpCmdAck;
  for (auto [sn, ts] : acklist_) {
    h.sn = sn;
    h.ts = ts;
    emit(h, {});
  }
  acklist_.clear();

  // Window probing: while the peer's window is closed, ask for it after a
  // growing wait.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (diff(current_, ts_probe_) >= 0) {
      probe_wait_ = std::max(probe_wait_, kProbeInit);
      probe_wait_ += probe_wait_ / 2;
      probe_wait_ = std::min(probe_wait_, kProbeLimit);
      ts_probe_ = current_ + probe_wait_;
      probe_ask_send_ = true;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  // Control segments carry no sequence number or timestamp.
  h.sn = 0;
  h.ts = 0;
  if (probe_ask_send_) {
    h.cmd = kKcpCmdWask;
    emit(h, {});
    ++stats_.probes_sent;
  }
  if (probe_ask_tell_) {
    h.cmd = kKcpCmdWins;
    emit(h, {});
  }
  probe_ask_send_ = probe_ask_tell_ = false;

  // Move new segments into flight as far as the windows allow.
  uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!no_cwnd_) cwnd = std::min(cwnd_, cwnd);
  while (diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment seg = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    seg.sn = snd_nxt_++;
    seg.ts = current_;
    seg.resend_ts = current_;
    seg.rto = rx_rto_;
    seg.fastack = 0;
    seg.xmit = 0;
    snd_buf_.push_back(std::move(seg));
  }

  // A threshold of 0 becomes the largest uint32_t, which turns fast retransmit off.
  const uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xFFFFFFFFu;
  // Extra delay before the first resend: an eighth of the RTO normally, none with nodelay.
  const uint32_t rtomin = nodelay_ ? 0 : (rx_rto_ >> 3);
  bool lost = false, change = false;
  h.cmd = kKcpCmdPush;
  for (auto& seg : snd_buf_) {
    bool needsend = false;
    if (seg.xmit == 0) {
      needsend = true;
      seg.rto = rx_rto_;
      seg.resend_ts = current_ + seg.rto + rtomin;
    } else if (diff(current_, seg.resend_ts) >= 0) {
      needsend = true;
      // Back off: doubling normally, by half again with nodelay.
      seg.rto += nodelay_ ? seg.rto / 2 : std::max(seg.rto, rx_rto_);
      seg.resend_ts = current_ + seg.rto;
      lost = true;
      ++stats_.retransmits;
    } else if (seg.fastack >= resent && seg.xmit <= fastlimit_) {
      needsend = true;
      seg.fastack = 0;
      seg.resend_ts = current_ + seg.rto;
      change = true;
      ++stats_.fast_retransmits;
    }
    if (needsend) {
      ++seg.xmit;
      // The timestamp is refreshed on every transmission, so the echoed ack measures the latest
      // copy.
      seg.ts = current_;
      h.frg = seg.frg;
      h.ts = seg.ts;
      h.sn = seg.sn;
      h.len = static_cast<uint32_t>(seg.data.size());
      emit(h, seg.data);
      h.len = 0;
      ++stats_.segments_sent;
    }
  }
  h.frg = 0;
  flush_out();

  // A fast retransmit sets ssthresh_ to half the segments in flight (at least 2) and cwnd_ to
  // ssthresh_ + resent. A timeout sets ssthresh_ to half the window used in this flush and
  // restarts cwnd_ at 1. When both happen, the timeout is applied last and wins.
  if (!no_cwnd_) {
    if (change) {
      uint32_t inflight = snd_nxt_ - snd_una_;
      ssthresh_ = std::max<uint32_t>(inflight / 2, 2);
      cwnd_ = ssthresh_ + resent;
      incr_ = static_cast<uint32_t>(cwnd_ * mss_);
    }
    if (lost) {
      ssthresh_ = std::max<uint32_t>(cwnd / 2, 2);
      cwnd_ = 1;
      incr_ = static_cast<uint32_t>(mss_);
    }
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = static_cast<uint32_t>(mss_);
    }
  }
}

// Stores the clock and flushes once ts_flush_ is due, then schedules the next flush one interval
// later. A jump of 10 s or more in either direction resynchronises the schedule.
void KcpEngine::update(uint32_t now_ms) {
  current_ = now_ms;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = current_;
  }
  int32_t slap = diff(current_, ts_flush_);
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    // If more than an interval behind, the next flush is set from now instead of firing repeatedly
    // to catch up.
    if (diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + interval_;
    flush();
  }
}

// Returns when update should next run. It returns now_ms if a flush or any resend is already due;
// otherwise the earliest of the next flush and the next resend, never more than interval_ ms
// ahead. Before the first update it returns now_ms.
uint32_t KcpEngine::check(uint32_t now_ms) const {
  if (!updated_) return now_ms;
  uint32_t ts_flush = ts_flush_;
  if (diff(now_ms, ts_flush) >= 10000 || diff(now_ms, ts_flush) < -10000) ts_flush = now_ms;
  if (diff(now_ms, ts_flush) >= 0) return now_ms;
  int32_t tm_flush = diff(ts_flush, now_ms);
  int32_t tm_packet = 0x7FFFFFFF;
  for (const auto& seg : snd_buf_) {
    int32_t d = diff(seg.resend_ts, now_ms);
    if (d <= 0) return now_ms;
    tm_packet = std::min(tm_packet, d);
  }
  int32_t minimal = std::min(tm_packet, tm_flush);
  minimal = std::min<int32_t>(minimal, static_cast<int32_t>(interval_));
  return now_ms + static_cast<uint32_t>(minimal);
}

}  // namespace drovane::transport
