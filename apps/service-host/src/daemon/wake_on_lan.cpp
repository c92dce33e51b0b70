/*
 * Answers a gate's Wake-on-LAN request. The MAC text is reduced to its hexadecimal digits and
 * turned into six bytes, and from those bytes a 102-byte magic packet is built. The packet is sent
 * over a UDP socket that is bound to the wildcard address and allowed to broadcast, to ports 7 and
 * 9 of an IPv4 literal. The request is written to the service log, failures go to standard error
 * and success goes to standard output. All of these lines are dropped when `logged` is false, but
 * the packet is still sent.
 */
#include "daemon/wake_on_lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "drovane/base/service_log.h"
#include "drovane/base/socket.h"
#include "drovane/base/text.h"

namespace drovane::service {

namespace {

void print_err(bool logged, const std::string& line) {
  if (!logged) return;
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

}  // namespace

std::optional<MacAddress> parse_wol_mac(std::string_view target_mac) {
  std::string digits;
  for (char c : target_mac)
    if (base::hex_digit_value(c) >= 0) digits += c;
  // Only 11 or 12 digits pass, since (11 + 1) / 2 and (12 + 1) / 2 both give 6. For example
  // "01:23:45:67:89:ab" gives 12 digits and six full bytes.
  if ((digits.size() + 1) / 2 != 6) return std::nullopt;
  MacAddress mac{};
  for (size_t i = 0; i < 6; ++i) {
    int v = base::hex_digit_value(digits[2 * i]);
    // With 11 digits the last byte is a single digit on its own, so a final "a" gives 0x0a.
    if (2 * i + 1 < digits.size()) v = v * 16 + base::hex_digit_value(digits[2 * i + 1]);
    mac[i] = static_cast<std::uint8_t>(v);
  }
  return mac;
}

std::array<std::uint8_t, 102> magic_packet(const MacAddress& mac) {
  std::array<std::uint8_t, 102> p{};
  // The sync bytes fill indexes 0 to 5, and repetition r takes indexes 6 + 6r to 11 + 6r, so the
  // sixteenth repetition ends at index 101.
  for (size_t i = 0; i < 6; ++i) p[i] = 0xFF;
  for (size_t r = 0; r < 16; ++r)
    for (size_t i = 0; i < 6; ++i) p[6 + r * 6 + i] = mac[i];
  return p;
}

void wol_request(const std::string& target_mac, const std::string& broadcast_addr, bool logged) {
  // Both texts come from the gate: the log and the console get them cut and
  // escaped.
  const std::string shown_mac = base::cut_peer_text(target_mac);
  if (logged)
    base::log_line("daemon",
                   fmt::format("WolRequest 수신 → 매직패킷 {} @ {}", shown_mac, base::cut_peer_text(broadcast_addr)));
  // An empty address means the limited broadcast address.
  const std::string addr = broadcast_addr.empty() ? "255.255.255.255" : broadcast_addr;
  const std::string shown_addr = base::cut_peer_text(addr);
  const auto mac = parse_wol_mac(target_mac);
  if (!mac) {
    print_err(logged, fmt::format("[wol] 잘못된 MAC: {}", shown_mac));
    return;
  }
  const auto packet = magic_packet(*mac);

  const int fd = base::open_datagram_socket(AF_INET);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The zeroed address binds to any local interface and lets the kernel pick the port.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    print_err(logged, fmt::format("[wol] 소켓 bind 실패: {}", std::strerror(errno)));
    if (fd >= 0) ::close(fd);
    return;
  }
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

  in_addr ip{};
  // Only a dotted IPv4 literal is accepted; a host name is never resolved, and each port then logs
  // a failure without sending.
  const bool literal = ::inet_pton(AF_INET, addr.c_str(), &ip) == 1;
  bool sent = false;
  for (std::uint16_t port : {7, 9}) {
    if (!literal) {
      print_err(logged, fmt::format("[wol] send_to {}:{} 실패: IPv4 주소가 아님", shown_addr, port));
      continue;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = ip;
    ssize_t n;
    // A send cut short by a signal is tried again; any other error is reported for that port only.
    do {
      n = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      print_err(logged, fmt::format("[wol] send_to {}:{} 실패: {}", shown_addr, port, std::strerror(errno)));
    else
      sent = true;
  }
  // Success is reported only when a packet went out on at least one port.
  if (sent && logged) {
    fmt::print("[wol] 매직패킷 송신 → {} (mac {})\n", shown_addr, shown_mac);
    std::fflush(stdout);
  }
  ::close(fd);
}

}  // namespace drovane::service
