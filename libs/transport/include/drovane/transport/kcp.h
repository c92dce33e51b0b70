#pragma once
// A KCP engine: reliable, ordered delivery over datagrams, speaking the
// standard KCP segment format so that any KCP peer understands it.
//
// Segment header (24 bytes, little-endian):
//   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32
// followed by `len` data bytes. Several segments may share one datagram, up to
// the MTU. The engine does no I/O and keeps no clock: the owner feeds it
// datagrams, calls update() with a millisecond clock, and receives the
// datagrams to send through the output callback.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace drovane::transport {

inline constexpr size_t kKcpHeaderLen = 24;

enum KcpCommand : uint8_t {
  kKcpCmdPush = 81,  // data
  kKcpCmdAck = 82,   // acknowledgement of one sn
  kKcpCmdWask = 83,  // window probe: "tell me your window"
  kKcpCmdWins = 84,  // window answer
};

struct KcpSegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  uint32_t len = 0;
};

// Encodes/decodes the 24-byte header (exposed for tests and foreign-peer tools).
void kcp_encode_header(const KcpSegmentHeader& h, uint8_t* out);
KcpSegmentHeader kcp_decode_header(const uint8_t* in);

enum class KcpInputError { TooShort, WrongConv, BadCommand, BadLength };

class KcpEngine {
 public:
  using Output = std::function<void(std::span<const uint8_t>)>;

  KcpEngine(uint32_t conv, Output output);

  // Configuration (call before traffic).
  void set_mtu(size_t mtu);  // segment payload = mtu - 24
  // nodelay: faster RTO growth and no extra RTO margin; interval: flush period
  // (ms); resend: fast resend after this many later acks (0 = off);
  // no_cwnd: window limited only by send and peer windows.
  void set_nodelay(bool nodelay, uint32_t interval, uint32_t resend, bool no_cwnd);
  void set_min_rto(uint32_t ms);
  void set_window(uint32_t snd_wnd, uint32_t rcv_wnd);
  void set_stream(bool stream);

  // Queues bytes for sending; in stream mode they may join the last queued
  // segment. Gives the number of bytes accepted (all of them in stream mode;
  // in message mode 0 when the message needs more fragments than allowed).
  size_t send(std::span<const uint8_t> data);

  // Takes one received datagram (one or more segments). Segments of another
  // conversation or with bad lengths end the parse; what came before counts.
  bool input(std::span<const uint8_t> datagram, KcpInputError* err = nullptr);

  // Copies as many whole received segments, in order, as fit into `out`.
  // Gives the byte count (0 when nothing is ready or the first one does not fit).
  size_t recv(std::span<uint8_t> out);
  // Bytes of the first deliverable piece, or 0.
  size_t peek_size() const;

  // Drives timers; flushes every interval.
  void update(uint32_t now_ms);
  // Emits acknowledgements, probes, new and due segments now.
  void flush();
  // When update() should be called next (ms clock value).
  uint32_t check(uint32_t now_ms) const;

  // Segments waiting to be sent or acknowledged (send queue + send buffer).
  size_t waiting_segments() const { return snd_queue_.size() + snd_buf_.size(); }
  uint32_t peer_window() const { return rmt_wnd_; }
  uint32_t send_window() const { return snd_wnd_; }
  uint32_t rcv_window() const { return rcv_wnd_; }
  size_t mss() const { return mss_; }
  uint32_t rto() const { return rx_rto_; }
  uint32_t srtt() const { return static_cast<uint32_t>(rx_srtt_); }

  // Counters for tests and benchmarks.
  struct Stats {
    uint64_t segments_sent = 0;
    uint64_t retransmits = 0;       // time-out resends
    uint64_t fast_retransmits = 0;  // fast resends
    uint64_t datagrams_out = 0;
    uint64_t probes_sent = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  struct Segment {
    uint32_t sn = 0;
    uint32_t ts = 0;
    uint8_t frg = 0;
    uint32_t resend_ts = 0;
    uint32_t rto = 0;
    uint32_t fastack = 0;
    uint32_t xmit = 0;
    std::vector<uint8_t> data;
  };

  void update_ack(int32_t rtt);
  void shrink_buf();
  void parse_ack(uint32_t sn);
  void parse_una(uint32_t una);
  void parse_fastack(uint32_t sn, uint32_t ts);
  void parse_data(Segment&& seg);
  void move_to_rcv_queue();
  uint16_t unused_window() const;
  void emit(const KcpSegmentHeader& h, std::span<const uint8_t> data);
  void flush_out();

  uint32_t conv_;
  Output output_;
  size_t mtu_ = 1400;
  size_t mss_ = 1400 - kKcpHeaderLen;
  bool stream_ = false;
  bool nodelay_ = false;
  bool no_cwnd_ = false;
  uint32_t interval_ = 100;
  uint32_t fastresend_ = 0;
  uint32_t fastlimit_ = 5;
  uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 1;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  int32_t rx_srtt_ = 0, rx_rttval_ = 0;
  uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t current_ = 0, ts_flush_ = 0;
  bool updated_ = false;
  uint32_t ts_probe_ = 0, probe_wait_ = 0;
  bool probe_ask_send_ = false, probe_ask_tell_ = false;
  uint32_t ssthresh_ = 2, incr_ = 0;

  std::deque<Segment> snd_queue_, snd_buf_, rcv_buf_, rcv_queue_;
  std::vector<std::pair<uint32_t, uint32_t>> acklist_;  // (sn, ts)
  std::vector<uint8_t> out_;                            // datagram being built
  Stats stats_;
};

}  // namespace drovane::transport
