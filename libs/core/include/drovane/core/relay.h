#pragma once
// The relay fallback: the 6-byte session header by which the gate host's relay
// pairs the two sides of a session, the handshake wait through the relay, and
// the two bridge threads that let the KCP driver treat the relay as an ordinary
// peer on the loopback interface.
#include <array>
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>  // before awaitable.hpp (Boost 1.74)
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "drovane/core/errors_fwd.h"
#include "drovane/transport/udp_util.h"

namespace drovane::core {

using transport::udp;

inline constexpr std::size_t kRelayHeaderLen = 6;
inline constexpr std::chrono::seconds kRelayHandshakeWait{10};
inline constexpr std::chrono::milliseconds kRelayRepeatInterval{500};

// The first six bytes of the key text, zero-padded; compared as raw bytes.
struct RelayHeader {
  std::array<uint8_t, kRelayHeaderLen> bytes{};
  bool operator==(const RelayHeader&) const = default;
  // Whether a datagram begins with this header.
  bool prefixes(std::span<const uint8_t> datagram) const;
};

RelayHeader parse_relay_header(std::string_view key);

// header + "DRVNE-HS" + payload.
std::vector<uint8_t> build_relay_handshake(const RelayHeader& header, std::span<const uint8_t> payload);

// What a datagram from the relay carries for this session: the bytes after our
// header; nothing when it does not begin with the header or holds nothing else.
std::optional<std::span<const uint8_t>> relay_payload(const RelayHeader& header, std::span<const uint8_t> datagram);
// The Noise message of a relay handshake payload ("DRVNE-HS" + message), or
// nothing when the payload is not a handshake.
std::optional<std::span<const uint8_t>> relay_handshake_message(std::span<const uint8_t> payload);

// Sends `repeat` to the relay at once and every 500 ms, and gives the payload of
// the first datagram from the relay that carries header + "DRVNE-HS". Crypto
// "relay handshake timeout" after 10 s; Io on a receive error that is not
// transient.
boost::asio::awaitable<std::expected<std::vector<uint8_t>, CoreError>> run_relay_handshake(
    udp::endpoint relay_addr, udp::socket& sock, RelayHeader header, std::vector<uint8_t> repeat,
    std::chrono::milliseconds wait = kRelayHandshakeWait);

// Where the downlink delivers: the app socket's address, set at start.
struct RelaySlot {
  std::mutex mu;
  std::optional<udp::endpoint> app_addr;
  void set(const udp::endpoint& ep) {
    std::lock_guard lk(mu);
    app_addr = ep;
  }
  std::optional<udp::endpoint> get() {
    std::lock_guard lk(mu);
    return app_addr;
  }
};

// Bridge thread bodies; they run until the process ends (or until `stop`, when
// given, is set). Sockets are blocking with a short receive time-out.
//
// Uplink: datagrams the app socket sends to the bridge socket go to the relay
// with the header in front. Only the app socket's own address is accepted, so
// nothing else on the machine can inject into the session through the bridge.
void relay_uplink_loop(transport::UdpSocket bridge, transport::UdpSocket relay, udp::endpoint relay_addr,
                       RelayHeader header, std::shared_ptr<RelaySlot> slot, udp::endpoint app_addr,
                       std::shared_ptr<std::atomic<bool>> stop = nullptr);

// Downlink: datagrams from the relay's address that carry our header (and more
// than the header) go, without it, from the bridge socket to the app socket.
// With a `handshake_reply` (header + "DRVNE-HS" + message 2), a repeated
// handshake message 1 from the other side is answered with it instead of
// being passed on: the other side repeats message 1 only when every copy of
// message 2 was lost.
void relay_downlink_loop(transport::UdpSocket relay, transport::UdpSocket bridge, udp::endpoint relay_addr,
                         RelayHeader header, std::shared_ptr<RelaySlot> slot,
                         std::shared_ptr<std::atomic<bool>> stop = nullptr, std::vector<uint8_t> handshake_reply = {});

// Starts both loops on detached threads with duplicates of the relay and bridge
// sockets; the slot starts at the app socket's address.
std::expected<void, CoreError> start_relay_bridge(const transport::UdpSocket& relay, const transport::UdpSocket& bridge,
                                                  udp::endpoint relay_addr, RelayHeader header, udp::endpoint app_addr,
                                                  std::shared_ptr<std::atomic<bool>> stop = nullptr,
                                                  std::vector<uint8_t> handshake_reply = {});

}  // namespace drovane::core
