#include "drovane/transport/stun.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "drovane/base/byte_order.h"

namespace drovane::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Any well-known public resolver serves for finding the outgoing interface; a
// connect on UDP sends nothing to it.
constexpr std::string_view kRouteProbeAddr = "8.8.8.8:53";

uint16_t be16(const uint8_t* p) { return base::load_be<uint16_t>(p); }
uint32_t be32(const uint8_t* p) { return base::load_be<uint32_t>(p); }

asio::ip::address_v4 v4_from(uint32_t v) { return asio::ip::address_v4(v); }

// Decides on one MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value.
StunParse decode_mapped(uint16_t type, std::span<const uint8_t> v) {
  if (type == 0x0020) {
    if (v.size() < 8) return StunRemember{"xor-mapped too short"};
    uint8_t family = v[1];
    if (family == 0x02) return StunRemember{"IPv6 XOR-MAPPED not handled in PoC"};
    if (family != 0x01) return StunRemember{fmt::format("unknown family {}", family)};
    uint16_t port = be16(&v[2]) ^ uint16_t(kStunMagicCookie >> 16);
    uint32_t ip = be32(&v[4]) ^ kStunMagicCookie;
    return StunMapped{udp::endpoint(v4_from(ip), port)};
  }
  if (v.size() <= 7) return StunRemember{"mapped too short"};
  if (v[1] != 0x01) return StunRemember{"non-IPv4 MAPPED-ADDRESS"};
  return StunMapped{udp::endpoint(v4_from(be32(&v[4])), be16(&v[2]))};
}

}  // namespace

StunTransactionId random_transaction_id() {
  StunTransactionId id{};
  if (RAND_bytes(id.data(), int(id.size())) != 1) {
    // Practically unreachable; a seeded engine still keeps ids unpredictable
    // enough to tell our answer from a stale one.
    std::random_device rd;
    for (auto& b : id) b = uint8_t(rd());
  }
  return id;
}

std::array<uint8_t, 20> build_binding_request(const StunTransactionId& id) {
  std::array<uint8_t, 20> m{};
  m[0] = 0x00;
  m[1] = 0x01;      // Binding request
  m[2] = m[3] = 0;  // no attributes
  m[4] = uint8_t(kStunMagicCookie >> 24);
  m[5] = uint8_t(kStunMagicCookie >> 16);
  m[6] = uint8_t(kStunMagicCookie >> 8);
  m[7] = uint8_t(kStunMagicCookie);
  std::copy(id.begin(), id.end(), m.begin() + 8);
  return m;
}

StunParse parse_binding_response(std::span<const uint8_t> d, const StunTransactionId& id) {
  if (d.size() < 20) return StunRemember{"response too short"};
  if (be32(&d[4]) != kStunMagicCookie || !std::equal(id.begin(), id.end(), d.begin() + 8)) return StunIgnore{};
  uint16_t type = be16(&d[0]);
  if (type != 0x0101) return StunRemember{fmt::format("unexpected msg type 0x{:04x}", type)};
  std::size_t end = std::min<std::size_t>(d.size(), 20 + std::size_t(be16(&d[2])));
  std::size_t pos = 20;
  while (pos + 4 <= end) {
    uint16_t atype = be16(&d[pos]);
    std::size_t alen = be16(&d[pos + 2]);
    std::size_t vstart = pos + 4;
    if (vstart + alen > end) break;  // truncated attribute: nothing more to read
    if (atype == 0x0001 || atype == 0x0020) return decode_mapped(atype, d.subspan(vstart, alen));
    pos = vstart + ((alen + 3) & ~std::size_t(3));
  }
  return StunRemember{"no MAPPED-ADDRESS in response"};
}

asio::awaitable<std::expected<udp::endpoint, std::string>> stun_binding(udp::socket& sock, std::string stun_addr,
                                                                        std::chrono::milliseconds wait) {
  auto server = co_await resolve_in_time(stun_addr);
  if (!server) co_return std::unexpected(fmt::format("send to {}: {}", stun_addr, lookup_error_text(server.error())));
  co_return co_await stun_binding_to(sock, *server, std::move(stun_addr), wait);
}

asio::awaitable<std::expected<udp::endpoint, std::string>> stun_binding_to(udp::socket& sock, udp::endpoint server,
                                                                           std::string stun_addr,
                                                                           std::chrono::milliseconds wait) {
  // The socket is IPv4; a v6-only answer from the resolver cannot be reached.
  auto id = random_transaction_id();
  auto req = build_binding_request(id);
  if (auto ec = send_datagram(sock, std::span<const uint8_t>(req), server))
    co_return std::unexpected(fmt::format("send to {}: {}", stun_addr, ec.message()));

  auto deadline = SteadyClock::now() + wait;
  std::optional<std::string> remembered;
  std::array<uint8_t, 2048> buf;
  for (;;) {
    auto r = co_await recv_from_until(sock, buf, deadline);
    if (r.timed_out) break;
    if (r.ec) {
      if (is_transient_udp_error(r.ec)) continue;
      co_return std::unexpected(fmt::format("recv: {}", r.ec.message()));
    }
    // Only the server we asked may answer.
    if (r.from != server) continue;
    auto parsed = parse_binding_response(std::span<const uint8_t>(buf.data(), r.size), id);
    if (auto* m = std::get_if<StunMapped>(&parsed)) co_return m->addr;
    if (auto* rem = std::get_if<StunRemember>(&parsed)) remembered = rem->text;
  }
  co_return std::unexpected(remembered.value_or("STUN response timeout"));
}

asio::awaitable<std::expected<GatheredCandidates, error_code>> gather_candidates(udp::socket& sock,
                                                                                 std::string stun_addr) {
  error_code ec;
  auto bound = sock.local_endpoint(ec);
  if (ec) co_return std::unexpected(ec);

  // The STUN server's name is looked up once, off this strand, for both
  // uses below, for as long as the resolver may take; the exchange's 3 s
  // start with its request.
  auto server = co_await resolve_in_time(stun_addr);

  // Local IP: the interface that routes toward the STUN server, else toward a
  // public resolver, else whatever the socket is bound to.
  std::optional<asio::ip::address> local_ip;
  if (server) {
    if (auto ip = bind_udp_any(*server)) local_ip = *ip;
  }
  if (!local_ip) {
    if (auto probe = parse_socket_addr(kRouteProbeAddr)) {
      if (auto ip = bind_udp_any(*probe)) local_ip = *ip;
    }
  }
  GatheredCandidates out;
  out.local_ep = udp::endpoint(local_ip.value_or(bound.address()), bound.port());

  // Any STUN failure, an unresolved name included, leaves the local candidate
  // as the public one.
  out.public_ep = out.local_ep;
  if (server) {
    auto mapped = co_await stun_binding_to(sock, *server, stun_addr, kStunWait);
    if (mapped) out.public_ep = *mapped;
  }
  out.finished = SteadyClock::now();
  out.public_addr = format_addr(out.public_ep);
  out.local_addr = format_addr(out.local_ep);
  co_return out;
}

}  // namespace drovane::transport
