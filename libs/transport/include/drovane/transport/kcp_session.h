#pragma once
// The reliable stream of the native road and the "kcp-driver" thread.
//
// Sealed packets (see noise.h) travel on one KCP stream, each framed by a
// 32-bit big-endian length. One thread owns the KCP state and the socket
// reads: it takes packets from the outgoing queue while the KCP window has
// room, feeds received datagrams into KCP, cuts the received stream back into
// packets and puts them on the incoming queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "drovane/base/channel_fwd.h"
#include "drovane/transport/kcp.h"

namespace drovane::transport {

// Settings of the session's KCP state.
inline constexpr uint32_t kKcpConv = 0x64726F76;
inline constexpr size_t kKcpMtu = 1350;  // segment payload 1326
inline constexpr uint32_t kKcpMinRto = 10;
inline constexpr uint32_t kKcpInterval = 10;
inline constexpr uint32_t kKcpFastResend = 2;
inline constexpr uint32_t kKcpSendWindow = 256;
inline constexpr uint32_t kKcpRecvWindow = 256;

// Stream framing: u32 big-endian length, then the packet. Valid lengths are
// 1 to 2 MiB; nothing longer is ever put on the stream.
inline constexpr size_t kFrameHeaderLen = 4;
inline constexpr size_t kMaxFrameLen = 2097152;
// At most this many bytes are handed to KCP at once (100 full segments).
inline constexpr size_t kKcpFeedChunk = 132600;
inline constexpr size_t kDatagramBufLen = 2048;
inline constexpr size_t kStreamRecvBufLen = 2 * 1024 * 1024;
// The driver takes received data from KCP only while the incoming queue holds
// less than this. Behind a slow consumer KCP's receive window then fills and
// the peer is told to wait, instead of the stream piling up in memory.
inline constexpr size_t kIncomingQueueLimit = 4 * 1024 * 1024;
// What one turn can add on top of the limit: everything KCP holds (its
// receive queue and its out-of-order buffer, each one receive window of full
// segments) and a packet that was only waiting for those bytes.
inline constexpr size_t kIncomingQueueOvershoot =
    2 * size_t{kKcpRecvWindow} * (kKcpMtu - kKcpHeaderLen) + kFrameHeaderLen + kMaxFrameLen;
// Datagrams read per turn at most, so that a flood (from the peer or from
// anywhere) cannot keep the loop from KCP's timers, the queues and the stop flag.
inline constexpr int kMaxDatagramsPerTurn = 64;

using Packet = std::vector<uint8_t>;
using PacketQueue = base::Channel<Packet>;

// The instant of the last datagram from the peer; written by the driver, read
// by the session's silence check. The lock is held for one copy only.
class LastReceiveTime {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LastReceiveTime(Clock::time_point t = Clock::now()) : t_(t) {}
  void set(Clock::time_point t) {
    std::lock_guard lk(mu_);
    t_ = t;
  }
  Clock::time_point get() const {
    std::lock_guard lk(mu_);
    return t_;
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point t_;
};

// The senders' end of the outgoing queue together with the pending-bytes
// counter (bytes queued and not yet taken by the driver).
struct CountedQueue {
  std::shared_ptr<PacketQueue> queue;
  std::shared_ptr<std::atomic<uint64_t>> pending_bytes;
};

enum class FrameError { TooLong, Empty };
std::string frame_error_text(FrameError e, size_t len);

// Whether a packet of this length may be framed on the stream.
std::expected<void, FrameError> check_frame_len(size_t len);

// Adds the packet's length to the pending counter and queues it. A packet that
// cannot be framed (empty or over 2 MiB) is refused with an error and neither
// counted nor queued. When the driver is gone the packet is dropped and the
// counter keeps the added amount (there is no one left to subtract it).
std::expected<void, FrameError> enqueue_counted(const CountedQueue& q, Packet sealed);

// KCP state configured for the native road plus the stream framing on top.
// No I/O: datagrams to send go to the output callback.
class KcpSession {
 public:
  explicit KcpSession(KcpEngine::Output output);

  // Room for more input: segments waiting below the send window and below the
  // peer's receive window (taken as at least 1).
  bool has_send_room() const;

  // Step 1 of the loop: frames packets from `outgoing` into KCP while there is
  // room. Subtracts each taken packet's length from `pending`. Gives whether
  // anything was handed to KCP. Packets that cannot be framed are dropped.
  bool feed(PacketQueue& outgoing, std::atomic<uint64_t>& pending);

  // Frames one packet directly (tests and tools); false when refused.
  bool queue_packet(std::span<const uint8_t> packet);
  // Bytes framed but not yet accepted by KCP.
  size_t unsent_stream_bytes() const { return out_stream_.size() - out_pos_; }

  void input(std::span<const uint8_t> datagram) { engine_.input(datagram); }
  void flush() { engine_.flush(); }
  void update(uint32_t now_ms) { engine_.update(now_ms); }

  // Steps 5 and 6: pulls received stream bytes from KCP and cuts complete
  // packets. A length of 0 or over 2 MiB discards the whole reassembly buffer.
  std::vector<Packet> take_packets();

  KcpEngine& engine() { return engine_; }
  const KcpEngine& engine() const { return engine_; }
  uint64_t discarded_stream_bytes() const { return discarded_; }

 private:
  KcpEngine engine_;
  std::vector<uint8_t> out_stream_;  // framed packets not yet accepted by KCP
  size_t out_pos_ = 0;
  std::vector<uint8_t> recv_buf_;    // 2 MiB landing area for KCP output
  std::vector<uint8_t> reassembly_;  // stream bytes not yet cut into packets
  uint64_t discarded_ = 0;
};

// Figures the driver publishes once per loop turn (for tests, benchmarks and
// diagnostics); optional.
struct KcpDriverStats {
  std::atomic<uint32_t> srtt_ms{0};
  std::atomic<uint64_t> datagrams_in{0};
  std::atomic<uint64_t> foreign_dropped{0};  // datagrams not from the peer address
  std::atomic<uint64_t> datagrams_out{0};
  std::atomic<uint64_t> retransmits{0};
  std::atomic<uint64_t> fast_retransmits{0};
  std::atomic<uint32_t> peer_window{0};  // the receive window the peer last announced
};

// Everything moved into the "kcp-driver" thread. (Sessions get it through
// SecureStream, which owns the queues, the counters and the thread.)
struct KcpDriverInputs {
  // UDP socket in blocking mode with a receive time-out (the loop's pace).
  // Borrowed: `socket_owner`, when set, keeps its owner alive while the
  // thread runs.
  int socket_fd = -1;
  std::shared_ptr<void> socket_owner;
  // Where datagrams go, and the only source whose datagrams are taken in:
  // the confirmed peer, or the local relay bridge socket.
  boost::asio::ip::udp::endpoint peer_addr;
  std::shared_ptr<PacketQueue> outgoing;  // read by the driver
  std::shared_ptr<PacketQueue> incoming;  // written by the driver
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint64_t>> pending_bytes;
  std::shared_ptr<LastReceiveTime> last_receive;
  std::shared_ptr<KcpDriverStats> stats;  // may be null
  // Sees every datagram from the peer before KCP does; true means it was no
  // session data and is consumed (the direct path answers a repeated
  // handshake message here). May be empty.
  std::function<bool(std::span<const uint8_t> datagram)> intercept;
};

// The thread body. Runs until the stop flag is set or the incoming queue is
// closed (its reader is gone); then closes the outgoing queue and returns.
void run_kcp_driver(KcpDriverInputs in);

// Starts run_kcp_driver on a thread named "kcp-driver". The caller detaches
// it (the session never joins) or joins it (tests).
std::expected<std::thread, std::string> start_kcp_driver(KcpDriverInputs in);

}  // namespace drovane::transport
