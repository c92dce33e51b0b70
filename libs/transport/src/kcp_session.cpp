/*
 * Runs a stream-mode KcpEngine as a packet transport, together with the thread that drives it over
 * a UDP socket. Outgoing packets are taken from a shared queue, framed with a 4-byte big-endian
 * length in out_stream_ and fed to the engine while its send window has room. Received stream
 * bytes build up in reassembly_ and are split back into packets. run_kcp_driver repeats feed, wait
 * and read, update, delivery and stats publication until stop is set or the incoming queue closes,
 * and pending_bytes tracks bytes queued but not yet taken by feed.
 */
#include "drovane/transport/kcp_session.h"

#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "drovane/base/byte_order.h"
#include "drovane/base/channel.h"
#include "drovane/base/socket.h"
#include "drovane/base/thread.h"

namespace drovane::transport {

std::string frame_error_text(FrameError e, size_t len) {
  switch (e) {
    case FrameError::TooLong:
      return fmt::format("packet of {} bytes is over the stream limit of {} bytes", len, kMaxFrameLen);
    case FrameError::Empty:
      return "empty packet cannot be framed";
  }
  return "bad frame";
}

// The same limits are enforced on both sides: here before framing and again in take_packets when
// parsing lengths.
std::expected<void, FrameError> check_frame_len(size_t len) {
  if (len == 0) return std::unexpected(FrameError::Empty);
  if (len > kMaxFrameLen) return std::unexpected(FrameError::TooLong);
  return {};
}

// pending_bytes is raised before the packet is queued; feed lowers it when the driver dequeues the
// packet.
std::expected<void, FrameError> enqueue_counted(const CountedQueue& q, Packet sealed) {
  if (auto ok = check_frame_len(sealed.size()); !ok) return ok;
  q.pending_bytes->fetch_add(sealed.size(), std::memory_order_relaxed);
  q.queue->send(std::move(sealed));  // a closed queue drops the packet
  return {};
}

// Stream mode with nodelay and no congestion window; set_min_rto comes after set_nodelay so that
// its value replaces the 30 ms nodelay sets.
KcpSession::KcpSession(KcpEngine::Output output) : engine_(kKcpConv, std::move(output)) {
  engine_.set_stream(true);
  engine_.set_mtu(kKcpMtu);
  engine_.set_nodelay(true, kKcpInterval, kKcpFastResend, true);
  engine_.set_min_rto(kKcpMinRto);
  engine_.set_window(kKcpSendWindow, kKcpRecvWindow);
  recv_buf_.resize(kStreamRecvBufLen);
  reassembly_.reserve(64 * 1024);
}

// Room exists while the engine's waiting_segments count is below both the local send window and
// the peer's advertised window. A peer window of 0 counts as 1, so one segment can still go out
// while nothing is waiting.
bool KcpSession::has_send_room() const {
  const size_t waiting = engine_.waiting_segments();
  const size_t peer = std::max<uint32_t>(engine_.peer_window(), 1);
  return waiting < engine_.send_window() && waiting < peer;
}

// Appends a 4-byte big-endian length and the packet bytes. When every earlier framed byte has been
// handed to the engine, the buffer is reset first so it does not grow without bound. Returns false
// for an empty or oversize packet.
bool KcpSession::queue_packet(std::span<const uint8_t> packet) {
  if (!check_frame_len(packet.size())) return false;
  if (out_pos_ == out_stream_.size()) {
    out_stream_.clear();
    out_pos_ = 0;
  }
  const uint32_t len = static_cast<uint32_t>(packet.size());
  uint8_t hdr[4];
  base::store_be(hdr, len);
  out_stream_.insert(out_stream_.end(), hdr, hdr + 4);
  out_stream_.insert(out_stream_.end(), packet.begin(), packet.end());
  return true;
}

// Moves packets from outgoing into the engine until there is no room, the queue is empty or the
// engine takes nothing. A partly fed frame stays in out_stream_, with out_pos_ marking progress,
// and the next packet is dequeued only after it is finished. Returns true if any bytes went in, so
// the caller can flush.
bool KcpSession::feed(PacketQueue& outgoing, std::atomic<uint64_t>& pending) {
  bool gave = false;
  while (has_send_room()) {
    if (out_pos_ == out_stream_.size()) {
      auto pkt = outgoing.try_recv();
      if (!pkt) break;
      // Decremented on dequeue, so refused packets are also taken off the count.
      pending.fetch_sub(pkt->size(), std::memory_order_relaxed);
      // Refused here too, whatever put it on the queue: one oversize frame
      // would make the peer throw away everything it has buffered.
      if (!queue_packet(*pkt)) continue;
    }
    // At most kKcpFeedChunk bytes per engine send, so one large frame does not fill the send queue
    // in one step.
    const size_t n = std::min(out_stream_.size() - out_pos_, kKcpFeedChunk);
    const size_t took = engine_.send(std::span(out_stream_.data() + out_pos_, n));
    if (took == 0) break;
    out_pos_ += took;
    gave = true;
  }
  return gave;
}

// Drains everything the engine has into reassembly_, then cuts out each whole frame. An incomplete
// tail, for example a length of 5 with only 3 body bytes present, waits for the next call. A
// length of 0 or above kMaxFrameLen loses the frame boundaries, so the whole buffer is discarded
// and counted in discarded_.
std::vector<Packet> KcpSession::take_packets() {
  for (;;) {
    // recv in stream mode copies only whole segments that fit, so recv_buf_ must be at least one
    // segment long.
    const size_t n = engine_.recv(recv_buf_);
    if (n == 0) break;
    reassembly_.insert(reassembly_.end(), recv_buf_.begin(), recv_buf_.begin() + n);
  }
  std::vector<Packet> out;
  size_t pos = 0;
  while (reassembly_.size() - pos >= kFrameHeaderLen) {
    const uint8_t* p = reassembly_.data() + pos;
    const size_t len = base::load_be<uint32_t>(p);
    if (len == 0 || len > kMaxFrameLen) {
      discarded_ += reassembly_.size() - pos;
      pos = reassembly_.size();
      break;
    }
    if (reassembly_.size() - pos - kFrameHeaderLen < len) break;
    out.emplace_back(p + kFrameHeaderLen, p + kFrameHeaderLen + len);
    pos += kFrameHeaderLen + len;
  }
  if (pos > 0) reassembly_.erase(reassembly_.begin(), reassembly_.begin() + pos);
  return out;
}

namespace {

// Compares only address family, port and address; for IPv6, flow info and scope id are not
// compared. The reported address length must first equal the expected endpoint's size.
bool same_endpoint(const sockaddr_storage& from, socklen_t len, const boost::asio::ip::udp::endpoint& ep) {
  if (len != ep.size()) return false;
  const sockaddr* want = ep.data();
  if (from.ss_family != want->sa_family) return false;
  if (from.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    const auto* b = reinterpret_cast<const sockaddr_in*>(want);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (from.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(want);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  return false;
}

}  // namespace

void run_kcp_driver(KcpDriverInputs in) {
  const int fd = in.socket_fd;
  const auto peer = in.peer_addr;
  // Captures the socket and peer by value, so the callback does not depend on the KcpDriverInputs
  // lifetime.
  auto send_datagram = [fd, peer](std::span<const uint8_t> d) {
    // Send errors cost the datagram only; KCP resends.
    (void)base::send_datagram_to(fd, d.data(), d.size(), peer.data(), peer.size());
  };
  KcpSession kcp(send_datagram);
  const auto start = std::chrono::steady_clock::now();
  // Milliseconds since the driver started, as uint32_t; wrap-around is absorbed by the engine's
  // signed-difference comparisons.
  auto now_ms = [&] {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  // The first update enables flush, which otherwise does nothing.
  kcp.update(now_ms());

  uint8_t buf[kDatagramBufLen];
  uint64_t foreign = 0, datagrams_in = 0;
  // Takes one datagram; only the session's peer (or the relay bridge, which
  // is then the peer address) may feed the stream. Others are dropped.
  auto read_one = [&](int flags) -> int {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, flags, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return -1;
    if (!same_endpoint(from, flen, peer)) {
      ++foreign;
      return 0;
    }
    ++datagrams_in;
    const std::span<const uint8_t> datagram(buf, static_cast<size_t>(n));
    // A datagram the intercept accepts counts as from the peer but never reaches KCP.
    if (in.intercept && in.intercept(datagram)) return 1;
    kcp.input(datagram);
    return 1;
  };

  // The loop is paced by the socket's receive time-out: a wait for the
  // socket with its own time-out value (as the kernel stores it), followed by
  // a non-blocking read. (A blocking receive under the time-out would sleep
  // to scheduler tick boundaries.)
  const auto pace = base::recv_timeout(fd);

  bool incoming_open = true;
  while (!in.stop->load(std::memory_order_acquire) && incoming_open) {
    // Flushes straight after feeding, so new data does not wait for the next update interval.
    if (kcp.feed(*in.outgoing, *in.pending_bytes)) kcp.flush();

    // r is -1 after a time-out or read error, 0 for a foreign datagram and 1 for one from the
    // peer.
    int r = base::wait_readable(fd, pace) ? read_one(MSG_DONTWAIT) : -1;
    if (r >= 0) {
      bool from_peer = r == 1;
      // Drain the burst without waiting, up to the per-turn cap.
      for (int n = 1; n < kMaxDatagramsPerTurn; ++n) {
        int more = read_one(MSG_DONTWAIT);
        if (more < 0) break;
        from_peer = from_peer || more == 1;
      }
      if (from_peer) {
        // Only peer datagrams refresh last_receive, so foreign traffic cannot keep the session
        // looking alive.
        in.last_receive->set(std::chrono::steady_clock::now());
        kcp.flush();  // acknowledgements at once
      }
    }

    kcp.update(now_ms());

    // While the consumer is behind, packets stay in the engine, whose receive queue then fills and
    // advertises a smaller window to the peer.
    if (in.incoming->queued_bytes() < kIncomingQueueLimit) {
      for (auto& p : kcp.take_packets()) {
        // A failed send means the consumer closed the queue; remaining packets are dropped and the
        // loop ends.
        if (!in.incoming->send(std::move(p))) {
          incoming_open = false;
          break;
        }
      }
    }
    if (incoming_open && in.incoming->is_closed()) incoming_open = false;

    if (in.stats) {
      const auto& st = kcp.engine().stats();
      in.stats->srtt_ms.store(kcp.engine().srtt(), std::memory_order_relaxed);
      in.stats->datagrams_in.store(datagrams_in, std::memory_order_relaxed);
      in.stats->foreign_dropped.store(foreign, std::memory_order_relaxed);
      in.stats->datagrams_out.store(st.datagrams_out, std::memory_order_relaxed);
      in.stats->retransmits.store(st.retransmits, std::memory_order_relaxed);
      in.stats->fast_retransmits.store(st.fast_retransmits, std::memory_order_relaxed);
      in.stats->peer_window.store(kcp.engine().peer_window(), std::memory_order_relaxed);
    }
  }
  // Senders see a closed queue from now on; their packets are dropped.
  in.outgoing->close();
}

// Rejects inputs missing the socket or any required queue, flag or counter; stats and intercept
// may be absent. The inputs are moved into the new thread, which owns them for the life of the
// loop.
std::expected<std::thread, std::string> start_kcp_driver(KcpDriverInputs in) {
  if (in.socket_fd < 0 || !in.outgoing || !in.incoming || !in.stop || !in.pending_bytes || !in.last_receive)
    return std::unexpected(std::string("kcp driver inputs incomplete"));
  auto t = base::spawn_named("kcp-driver", [in = std::move(in)]() mutable { run_kcp_driver(std::move(in)); });
  if (!t) return std::unexpected(std::string("thread start failed"));
  return std::move(*t);
}

}  // namespace drovane::transport
