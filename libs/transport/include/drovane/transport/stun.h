#pragma once
// Candidate gathering: the local address of the session socket and the public
// address a STUN server sees of it (our own RFC 5389 Binding client).
#include <array>
#include <variant>

#include "drovane/transport/udp_util.h"

namespace drovane::transport {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::chrono::seconds kStunWait{3};

// Bytes 4..19 of a STUN header: the magic cookie and the 12-byte transaction id.
using StunTransactionId = std::array<uint8_t, 12>;

// A fresh random transaction id, so that only the answer to our own request
// counts.
StunTransactionId random_transaction_id();

// The 20-byte Binding request: type 0x0001, length 0, cookie, transaction id.
std::array<uint8_t, 20> build_binding_request(const StunTransactionId& id);

// What one received datagram means to the Binding client.
struct StunMapped {
  udp::endpoint addr;
};
struct StunRemember {
  std::string text;  // why this response did not help; kept as the failure text
};
struct StunIgnore {};  // not an answer to our request
using StunParse = std::variant<StunMapped, StunRemember, StunIgnore>;

StunParse parse_binding_response(std::span<const uint8_t> datagram, const StunTransactionId& id);

// One Binding exchange on the session socket: sends the request to `stun_addr`
// and waits for an answer that carries our transaction id and comes from that
// address, within `wait` of the request. A name is looked up first, off the
// caller's strand, for as long as the resolver may take (resolve_in_time).
// Gives the mapped address or the failure text.
boost::asio::awaitable<std::expected<udp::endpoint, std::string>> stun_binding(
    udp::socket& sock, std::string stun_addr, std::chrono::milliseconds wait = kStunWait);

// The same exchange with a server whose address is known; `stun_addr` names
// it in the failure texts.
boost::asio::awaitable<std::expected<udp::endpoint, std::string>> stun_binding_to(udp::socket& sock,
                                                                                  udp::endpoint server,
                                                                                  std::string stun_addr,
                                                                                  std::chrono::milliseconds wait);

// The result of gather_candidates.
struct GatheredCandidates {
  std::string public_addr;  // texts as sent to the gate
  std::string local_addr;
  udp::endpoint public_ep;
  udp::endpoint local_ep;
  SteadyClock::time_point finished;  // end of gathering (STUN answer or failure)
};

// Fails only when the socket's own address cannot be read; a STUN failure
// (an unresolved name included) makes the public candidate the local one.
// Ends within kStunWait of the request, which goes out once the server's
// name is known (at most name_lookup_limit after the start).
boost::asio::awaitable<std::expected<GatheredCandidates, boost::system::error_code>> gather_candidates(
    udp::socket& sock, std::string stun_addr);

}  // namespace drovane::transport
