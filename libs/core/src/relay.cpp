/*
 * Relay path support. A fixed header taken from the session key marks each datagram at the relay,
 * and handshake messages carry the handshake magic after that header. run_relay_handshake
 * exchanges these messages with the relay before the session starts. start_relay_bridge then
 * starts two detached threads that move traffic between a loopback bridge socket and the relay
 * socket. The uplink adds the header to app datagrams; the downlink strips it and forwards to the
 * address held in a shared RelaySlot. Both threads check the stop flag between reads, so a stop
 * takes effect once a read returns.
 */
#include "drovane/core/relay.h"

#include <algorithm>
#include <thread>

#include "drovane/base/thread.h"
#include "drovane/core/errors.h"
#include "drovane/transport/punch.h"

namespace drovane::core {

namespace asio = boost::asio;
using transport::SteadyClock;
using transport::UdpSocket;

namespace {

// A null flag never reports a stop, so loops given none never end through this check.
bool stopped(const std::shared_ptr<std::atomic<bool>>& stop) { return stop && stop->load(std::memory_order_relaxed); }

// The bridge threads are unnamed; a failure inside one is reported like any
// thread panic and ends only that thread.
bool spawn_unnamed_detached(std::function<void()> body) {
  // Returns false only when starting the thread throws; the caller turns that into an error.
  try {
    std::thread([body = std::move(body)] { base::run_catching_panics(body); }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool RelayHeader::prefixes(std::span<const uint8_t> d) const {
  // True when d begins with all the header bytes.
  return d.size() >= bytes.size() && std::equal(bytes.begin(), bytes.end(), d.begin());
}

// Copies the first characters of key into the header, one byte each. A key shorter than the header
// leaves the remaining bytes as RelayHeader initialises them.
RelayHeader parse_relay_header(std::string_view key) {
  RelayHeader h;
  for (std::size_t i = 0; i < h.bytes.size() && i < key.size(); ++i) h.bytes[i] = uint8_t(key[i]);
  return h;
}

std::optional<std::span<const uint8_t>> relay_payload(const RelayHeader& header, std::span<const uint8_t> d) {
  // A datagram must be longer than the header; one that is exactly the header has no payload and
  // is rejected.
  if (d.size() <= kRelayHeaderLen || !header.prefixes(d)) return std::nullopt;
  return d.subspan(kRelayHeaderLen);
}

// Returns the bytes after the handshake magic, or nothing when the payload does not start with it.
std::optional<std::span<const uint8_t>> relay_handshake_message(std::span<const uint8_t> payload) {
  const auto magic = transport::kHandshakeMagic;
  if (payload.size() < magic.size() ||
      !std::equal(magic.begin(), magic.end(), payload.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; }))
    return std::nullopt;
  return payload.subspan(magic.size());
}

// Layout is header, then magic, then payload; reserving once means the three inserts do not
// reallocate.
std::vector<uint8_t> build_relay_handshake(const RelayHeader& header, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + kRelayHeaderLen + transport::kHandshakeMagic.size());
  out.insert(out.end(), header.bytes.begin(), header.bytes.end());
  out.insert(out.end(), transport::kHandshakeMagic.begin(), transport::kHandshakeMagic.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Sends repeat to the relay at once and again every kRelayRepeatInterval. It stops when a
// handshake message under this header arrives from the relay or when wait runs out.
asio::awaitable<std::expected<std::vector<uint8_t>, CoreError>> run_relay_handshake(udp::endpoint relay_addr,
                                                                                    udp::socket& sock,
                                                                                    RelayHeader header,
                                                                                    std::vector<uint8_t> repeat,
                                                                                    std::chrono::milliseconds wait) {
  const auto deadline = SteadyClock::now() + wait;
  auto next_send = SteadyClock::now();
  std::array<uint8_t, 2048> buf;
  for (;;) {
    auto now = SteadyClock::now();
    if (now >= deadline) co_return std::unexpected(CoreError::crypto("relay handshake timeout"));
    if (now >= next_send) {
      // Failed sends are not checked here; the send is simply repeated at the next interval.
      transport::send_datagram(sock, repeat, relay_addr);  // a failed send is retried next round
      next_send = now + kRelayRepeatInterval;
    }
    // The wait never runs past the next send, so the repeat interval holds even when nothing
    // arrives.
    auto r = co_await transport::recv_from_until(sock, buf, std::min(next_send, deadline));
    if (r.timed_out) continue;
    if (r.ec) {
      if (transport::is_transient_udp_error(r.ec)) continue;
      co_return std::unexpected(CoreError::io(std::error_code(r.ec)));
    }
    // Only the relay speaks for the other side here.
    if (r.from != relay_addr) continue;
    std::span<const uint8_t> d(buf.data(), r.size);
    auto payload = relay_payload(header, d);
    if (!payload) continue;
    auto message = relay_handshake_message(*payload);
    if (!message) continue;
    co_return std::vector<uint8_t>(message->begin(), message->end());
  }
}

// Carries app datagrams from the bridge socket to the relay. The header is written once at the
// front of buf and each datagram is read right after it, so each send is the header plus n bytes
// with no copy.
void relay_uplink_loop(UdpSocket bridge, UdpSocket relay, udp::endpoint relay_addr, RelayHeader header,
                       std::shared_ptr<RelaySlot> slot, udp::endpoint app_addr,
                       std::shared_ptr<std::atomic<bool>> stop) {
  std::array<uint8_t, kRelayHeaderLen + 2048> buf;
  std::copy(header.bytes.begin(), header.bytes.end(), buf.begin());
  std::span<uint8_t> payload(buf.data() + kRelayHeaderLen, 2048);
  while (!stopped(stop)) {
    udp::endpoint from;
    auto n = bridge.recv_from(payload, from);
    // A failed read, including a timeout, only loops back to the stop check.
    if (!n) continue;
    // Only the app socket's address is forwarded; other local senders are dropped.
    if (from != app_addr) continue;
    // Records the sender in the slot that tells the downlink where to deliver.
    slot->set(from);
    relay.send_to(std::span<const uint8_t>(buf.data(), kRelayHeaderLen + *n), relay_addr);
  }
}

// Carries relay datagrams to the app. It drops anything not from the relay or not under this
// header, answers repeated handshake messages with the kept reply, and sends the remaining payload
// to the slot's address.
void relay_downlink_loop(UdpSocket relay, UdpSocket bridge, udp::endpoint relay_addr, RelayHeader header,
                         std::shared_ptr<RelaySlot> slot, std::shared_ptr<std::atomic<bool>> stop,
                         std::vector<uint8_t> handshake_reply) {
  std::array<uint8_t, 2048> buf;
  while (!stopped(stop)) {
    udp::endpoint from;
    auto n = relay.recv_from(buf, from);
    if (!n) continue;
    if (from != relay_addr) continue;
    std::span<const uint8_t> d(buf.data(), *n);
    auto payload = relay_payload(header, d);
    if (!payload) continue;
    // With a kept reply, a repeat of message 1 is answered back to the relay instead of reaching
    // the session as data.
    if (!handshake_reply.empty() && relay_handshake_message(*payload)) {
      relay.send_to(handshake_reply, relay_addr);
      continue;
    }
    auto to = slot->get();
    // With no known destination, the datagram is dropped.
    if (!to) continue;
    bridge.send_to(*payload, *to);
  }
}

// Each thread gets its own duplicated handles of both sockets, so the caller keeps its own relay
// and bridge. Any failed duplicate ends the call before a thread starts.
std::expected<void, CoreError> start_relay_bridge(const UdpSocket& relay, const UdpSocket& bridge,
                                                  udp::endpoint relay_addr, RelayHeader header, udp::endpoint app_addr,
                                                  std::shared_ptr<std::atomic<bool>> stop,
                                                  std::vector<uint8_t> handshake_reply) {
  auto relay_up = relay.duplicate();
  auto relay_down = relay.duplicate();
  auto bridge_up = bridge.duplicate();
  auto bridge_down = bridge.duplicate();
  for (auto* r : {&relay_up, &relay_down, &bridge_up, &bridge_down})
    if (!*r) return std::unexpected(CoreError::io(std::error_code(r->error())));
  auto slot = std::make_shared<RelaySlot>();
  // The slot starts at app_addr so the downlink can deliver before the app has sent anything.
  slot->set(app_addr);
  // The socket pairs sit behind shared pointers, so the thread lambdas capture pointers rather
  // than sockets; each thread moves its pair out once when it starts.
  auto up = std::make_shared<std::pair<UdpSocket, UdpSocket>>(std::move(*bridge_up), std::move(*relay_up));
  auto down = std::make_shared<std::pair<UdpSocket, UdpSocket>>(std::move(*relay_down), std::move(*bridge_down));
  if (!spawn_unnamed_detached([up, relay_addr, header, slot, app_addr, stop] {
        relay_uplink_loop(std::move(up->first), std::move(up->second), relay_addr, header, slot, app_addr, stop);
      }))
    return std::unexpected(CoreError::io(std::make_error_code(std::errc::resource_unavailable_try_again)));
  if (!spawn_unnamed_detached([down, relay_addr, header, slot, stop, reply = std::move(handshake_reply)] {
        relay_downlink_loop(std::move(down->first), std::move(down->second), relay_addr, header, slot, stop, reply);
      }))
    return std::unexpected(CoreError::io(std::make_error_code(std::errc::resource_unavailable_try_again)));
  return {};
}

}  // namespace drovane::core
