#pragma once
// A running secure stream of the native road: the "kcp-driver" thread on the
// session's UDP socket, the queues between it and the session with their byte
// counts, the time of the last datagram from the peer, and the framing and
// sealing of every packet. Its users send messages, receive them with a
// deadline, ask how many bytes wait to go and how long the peer has been
// silent, and close it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "drovane/transport/kcp_session.h"
#include "drovane/transport/noise.h"

namespace drovane::transport {

struct SecureStreamOptions {
  // The driver's pace: the socket's receive time-out, set when the stream
  // starts. The session runs with 1 ms, which keeps acknowledgements and its
  // own sends prompt.
  std::chrono::milliseconds pace{1};
  // The socket is borrowed; this keeps its owner alive while the driver runs.
  std::shared_ptr<void> socket_owner;
  // Sees every datagram from the peer before KCP does (KcpDriverInputs::intercept).
  std::function<bool(std::span<const uint8_t> datagram)> intercept;
  std::shared_ptr<KcpDriverStats> stats;  // may be null
  // Where the silence is counted from until the first datagram arrives.
  std::chrono::steady_clock::time_point last_receive = std::chrono::steady_clock::now();
};

// Seals the plaintext and counts it onto the queue: the one way a sealed
// packet enters a stream. False when it cannot be sealed or framed (nothing is
// queued then); on a closed queue the packet is dropped silently.
bool seal_and_enqueue(NoiseChannel& noise, const CountedQueue& queue, std::span<const uint8_t> plaintext);
// The channel byte and the message, sealed as one packet.
bool seal_and_enqueue(NoiseChannel& noise, const CountedQueue& queue, uint8_t channel,
                      std::span<const uint8_t> message);

enum class SendStatus {
  Queued,      // sealed and counted onto the queue (or dropped by a closed one)
  Backlogged,  // more than the limit was queued already: nothing was sealed
  Refused,     // it could not be sealed or framed: nothing was queued
};

enum class ReceiveStatus {
  Message,   // a packet arrived and opened
  Unopened,  // a packet arrived that did not open (dropped)
  Timeout,   // nothing by the deadline
  Closed,    // the driver has ended and everything it delivered was taken
};

class SecureStream {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets the socket's pace and starts the driver on a thread named
  // "kcp-driver", exchanging datagrams with `peer` only. The text of the error
  // says what failed ("thread start failed", or the socket option's error).
  static std::expected<std::shared_ptr<SecureStream>, std::string> start(int socket_fd,
                                                                         const boost::asio::ip::udp::endpoint& peer,
                                                                         std::shared_ptr<NoiseChannel> noise,
                                                                         SecureStreamOptions options = {});

  // A stream without a driver: what deliver() puts in is what receive() gives
  // (for tests of the code above the stream).
  explicit SecureStream(std::shared_ptr<NoiseChannel> noise, Clock::time_point last_receive = Clock::now());
  // Stops the driver and waits for its thread.
  ~SecureStream();
  SecureStream(const SecureStream&) = delete;
  SecureStream& operator=(const SecureStream&) = delete;

  // Seals the payload and queues it for the driver, counted in queued_bytes()
  // (seal_and_enqueue). After close() a packet is dropped silently.
  bool send(std::span<const uint8_t> payload) { return seal_and_enqueue(*noise_, outgoing(), payload); }
  // The channel byte and the message, sealed as one packet.
  bool send(uint8_t channel, std::span<const uint8_t> message) {
    return seal_and_enqueue(*noise_, outgoing(), channel, message);
  }
  // The same, unless more than `backlog_limit` bytes wait already: a sender
  // whose peer stops reading loses its message instead of piling it up.
  // Several threads may send at once (the nonce counter is atomic).
  SendStatus send(uint8_t channel, std::span<const uint8_t> message, uint64_t backlog_limit);

  // Waits until `deadline` for the next packet the driver cut from the
  // stream and opens it into `message` under the stream's keys and replay
  // window.
  ReceiveStatus receive(Clock::time_point deadline, std::vector<uint8_t>& message);

  // Bytes queued and not yet taken by the driver.
  uint64_t queued_bytes() const;
  // When the last datagram from the peer arrived, and how long ago that is.
  Clock::time_point last_receive() const { return last_receive_->get(); }
  Clock::duration silence(Clock::time_point now = Clock::now()) const { return now - last_receive(); }

  // Stops the driver and waits for its thread; queued packets are dropped,
  // and receive() gives what was delivered, then Closed.
  void close();

  // A driverless stream's input: a sealed packet as the driver would deliver
  // it, and the arrival of a datagram.
  void deliver(Packet sealed);
  void mark_received(Clock::time_point t) { last_receive_->set(t); }

  // The sending end for sinks that seal and count on their own terms
  // (seal_and_enqueue), and the keys they seal with.
  CountedQueue outgoing() const { return {outgoing_, pending_}; }
  const std::shared_ptr<NoiseChannel>& noise() const { return noise_; }

 private:
  std::shared_ptr<NoiseChannel> noise_;
  std::shared_ptr<PacketQueue> outgoing_;
  std::shared_ptr<PacketQueue> incoming_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> pending_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<LastReceiveTime> last_receive_;
  std::thread driver_;
};

}  // namespace drovane::transport
