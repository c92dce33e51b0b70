/*
 * Wraps a Noise channel and a background KCP driver into a message stream. Senders seal plaintext
 * and push it on the outgoing queue, the driver moves packets between socket and queues, and
 * receive opens whatever lands on the incoming queue. The stream and driver share the queues, the
 * stop flag, the pending-byte counter and the last-receive time through shared pointers handed
 * over in start. Only start launches the driver. close, also run by the destructor, stops it and
 * closes both queues.
 */
#include "drovane/transport/secure_stream.h"

#include "drovane/base/channel.h"
#include "drovane/base/socket.h"

namespace drovane::transport {

// Returns false when sealing fails or when the queue refuses the sealed result.
bool seal_and_enqueue(NoiseChannel& noise, const CountedQueue& queue, std::span<const uint8_t> plaintext) {
  auto sealed = seal_chunked(noise, plaintext);
  if (!sealed) return false;
  return enqueue_counted(queue, std::move(*sealed)).has_value();
}

// The channel byte is prepended: channel 2 with message {a, b} is sealed as {2, a, b}.
bool seal_and_enqueue(NoiseChannel& noise, const CountedQueue& queue, uint8_t channel,
                      std::span<const uint8_t> message) {
  std::vector<uint8_t> tagged;
  tagged.reserve(message.size() + 1);
  tagged.push_back(channel);
  tagged.insert(tagged.end(), message.begin(), message.end());
  return seal_and_enqueue(noise, queue, tagged);
}

SendStatus SecureStream::send(uint8_t channel, std::span<const uint8_t> message, uint64_t backlog_limit) {
  // The check uses strict greater-than before sending, so a backlog exactly at the limit still
  // accepts one more message. Backlogged skips sealing entirely.
  if (queued_bytes() > backlog_limit) return SendStatus::Backlogged;
  return send(channel, message) ? SendStatus::Queued : SendStatus::Refused;
}

SecureStream::SecureStream(std::shared_ptr<NoiseChannel> noise, Clock::time_point last_receive)
    : noise_(std::move(noise)),
      outgoing_(std::make_shared<PacketQueue>()),
      incoming_(std::make_shared<PacketQueue>()),
      last_receive_(std::make_shared<LastReceiveTime>(last_receive)) {}

std::expected<std::shared_ptr<SecureStream>, std::string> SecureStream::start(
    int socket_fd, const boost::asio::ip::udp::endpoint& peer, std::shared_ptr<NoiseChannel> noise,
    SecureStreamOptions options) {
  // The timeout is set first, so a failure returns the error text before any stream or driver
  // exists.
  if (auto ec = base::set_recv_timeout(socket_fd, options.pace)) return std::unexpected(ec.message());
  auto stream = std::make_shared<SecureStream>(std::move(noise), options.last_receive);
  KcpDriverInputs in;
  in.socket_fd = socket_fd;
  in.socket_owner = std::move(options.socket_owner);
  in.peer_addr = peer;
  // The driver gets the same shared objects the stream holds, so both sides see the same queues
  // and counters.
  in.outgoing = stream->outgoing_;
  in.incoming = stream->incoming_;
  in.stop = stream->stop_;
  in.pending_bytes = stream->pending_;
  in.last_receive = stream->last_receive_;
  in.stats = std::move(options.stats);
  in.intercept = std::move(options.intercept);
  auto driver = start_kcp_driver(std::move(in));
  // On failure the stream is dropped here, and its destructor runs close with no joinable driver.
  if (!driver) return std::unexpected(driver.error());
  stream->driver_ = std::move(*driver);
  return stream;
}

SecureStream::~SecureStream() { close(); }

// Bypasses the driver: the sealed packet goes straight onto the incoming queue and is opened by
// receive like any other.
void SecureStream::deliver(Packet sealed) { incoming_->send(std::move(sealed)); }

ReceiveStatus SecureStream::receive(Clock::time_point deadline, std::vector<uint8_t>& message) {
  Packet packet;
  switch (incoming_->recv_until(deadline, packet)) {
    case base::RecvStatus::Timeout:
      return ReceiveStatus::Timeout;
    case base::RecvStatus::Closed:
      return ReceiveStatus::Closed;
    case base::RecvStatus::Ok:
      break;
  }
  auto opened = open_sealed(*noise_, packet);
  // A packet that fails to open is reported, and message is left untouched.
  if (!opened) return ReceiveStatus::Unopened;
  message = std::move(*opened);
  return ReceiveStatus::Message;
}

// A relaxed load, read only as a backlog figure for send.
uint64_t SecureStream::queued_bytes() const { return pending_->load(std::memory_order_relaxed); }

void SecureStream::close() {
  // The stop flag is set and incoming is closed before the join. A receive blocked in recv_until
  // then returns Closed, and the driver can see the stop and end.
  stop_->store(true, std::memory_order_release);
  incoming_->close();
  if (driver_.joinable()) driver_.join();
  // Senders see a closed queue from now on (the driver closes it too when it
  // ends; a stream without one closes it here).
  outgoing_->close();
}

}  // namespace drovane::transport
