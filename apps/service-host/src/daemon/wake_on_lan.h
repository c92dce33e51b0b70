#pragma once
// Wake-on-LAN on the gate's request: a magic packet into the local network.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drovane::service {

using MacAddress = std::array<std::uint8_t, 6>;

// Only the hexadecimal digits count, read two at a time (the last pair may be
// a single digit): dashes, colons, dots or no separators give the same bytes.
// Nothing unless that makes exactly six bytes.
std::optional<MacAddress> parse_wol_mac(std::string_view target_mac);

// Six 0xFF bytes, then the address sixteen times: 102 bytes.
std::array<std::uint8_t, 102> magic_packet(const MacAddress& mac);

// Answers one wol_request: logs it, sends the packet to ports 7 and 9 of the
// broadcast address (255.255.255.255 when empty) and prints the "[wol]" lines
// to the console. The address must be an IPv4 literal: it comes from the
// network and is never handed to name resolution. With `logged` false (a
// gate that asks too often) the packet goes out all the same, without any
// line in the log or on the console.
void wol_request(const std::string& target_mac, const std::string& broadcast_addr, bool logged = true);

}  // namespace drovane::service
