#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// What an offer from the browser must look like before webrtcbin sees it.
//
// webrtcbin trusts the remote description: an offer without a video section
// for our video track, with a second one, with no data section, or whose
// BUNDLE group names sections that do not exist, crashes it or trips its
// assertions on its own threads. Anyone who holds the key can send one, so
// every offer (the first and each recovery offer) passes through here first.
// Pure text work: no GStreamer, so the fuzz build takes it as it is.
namespace drovane::webrtc {

// Far above any browser's offer (a few KiB, some tens with many candidates).
inline constexpr std::size_t kOfferMaxBytes = 128 * 1024;
inline constexpr std::size_t kOfferMaxLineBytes = 4096;
inline constexpr std::size_t kOfferMaxCandidates = 256;

// RFC 8841: without a=max-message-size the peer takes messages up to 64 KiB;
// 0 means it takes any size.
inline constexpr std::uint64_t kDefaultMaxMessageSize = 64 * 1024;

struct OfferSection {
  std::string kind;  // "video", "audio" or "application"
  std::string mid;
};

struct CheckedOffer {
  int h264_payload = -1;  // the video section's H.264 packetization-mode 1 format
  // The data section's a=max-message-size as written (kDefaultMaxMessageSize
  // when absent, 0 for "any size").
  std::uint64_t max_message_size = kDefaultMaxMessageSize;
  // The sections in order, and the mids of the BUNDLE group webrtcbin takes
  // (that of the session's first a=group line; empty when that line is no
  // BUNDLE group or there is none).
  std::vector<OfferSection> sections;
  std::vector<std::string> bundle;
};

// Exactly one video section that can take H.264 with packetization-mode 1,
// at most one audio section, exactly one SCTP data section, nothing else;
// every section with its own mid; every mid a BUNDLE group names present;
// size, line length and candidate count within the limits above. The lines
// are read as GStreamer's SDP parser reads them, and a line that it would
// read otherwise than a plain split at line feeds (white space before it, a
// carriage return or other white space than a blank inside it, a blank
// before an attribute's name) is refused. The refusal names the first fault
// found (outside bytes in it are cut short and printable).
std::expected<CheckedOffer, std::string> check_offer(std::string_view sdp);

}  // namespace drovane::webrtc
