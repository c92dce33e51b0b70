/*
 * Reads only what the offer/answer needs from SDP text: the first fingerprint line, the payload
 * formats of the first m-section of a given kind with their rtpmap and fmtp details, and single
 * fmtp parameters. choose_h264_payload and choose_opus_payload pick from the formats collected by
 * offered_formats, using fmtp_value to inspect parameters.
 */
#include "drovane/webrtc/sdp.h"

#include <charconv>

namespace drovane::webrtc {
namespace {

// Folds only ASCII letters; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// A trailing carriage return is trimmed as well, but a leading one is not.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::uint32_t> to_u32(std::string_view s) {
  std::uint32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be an unsigned number: empty input, signs, trailing characters and
  // overflow all give nullopt.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Returns the first line that starts exactly with the prefix, without its CR, or an empty string
// if there is none. The `<=` test lets a final segment with no newline be examined.
std::string sdp_fingerprint_line(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    const auto nl = sdp.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? sdp.size() : nl;
    std::string_view line = sdp.substr(pos, end - pos);
    if (line.starts_with(kPrefix)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::string(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

std::vector<OfferedFormat> offered_formats(std::string_view sdp, std::string_view kind) {
  std::vector<OfferedFormat> formats;
  bool in_media = false;
  for_each_line(sdp, [&](std::string_view line) {
    if (line.starts_with("m=")) {
      // m-sections of other kinds before the wanted one are passed over, but any m-line after it
      // ends the scan. Attributes before the wanted m-line are ignored.
      if (in_media) return false;  // only the first m-line of the kind
      // m=<kind> <port> <proto> <fmt> ...
      std::string_view rest = line.substr(2);
      const auto sp = rest.find(' ');
      if (sp == std::string_view::npos || rest.substr(0, sp) != kind) return true;
      in_media = true;
      rest.remove_prefix(sp + 1);
      // Field 0 is the port, field 1 the protocol, and fields from 2 on are formats. "m=video 9
      // UDP/TLS/RTP/SAVPF 96 97" yields 96 and 97, while non-numbers and values above 127 are
      // dropped.
      for (int field = 0; !rest.empty(); ++field) {
        const auto next = rest.find(' ');
        const std::string_view tok = rest.substr(0, next);
        if (field >= 2 && !tok.empty()) {
          if (auto pt = to_u32(tok); pt && *pt <= 127)
            formats.push_back(OfferedFormat{static_cast<int>(*pt), {}, 0, 0, {}});
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
      }
      return true;
    }
    if (!in_media) return true;
    // The attribute value is "<payload type> <text>". Payload types not listed on the m-line are
    // ignored.
    auto find_format = [&](std::string_view value) -> std::pair<OfferedFormat*, std::string_view> {
      const auto sp = value.find(' ');
      if (sp == std::string_view::npos) return {nullptr, {}};
      const auto pt = to_u32(value.substr(0, sp));
      if (!pt) return {nullptr, {}};
      for (auto& f : formats)
        if (f.payload_type == static_cast<int>(*pt)) return {&f, trim(value.substr(sp + 1))};
      return {nullptr, {}};
    };
    if (line.starts_with("a=rtpmap:")) {
      auto [f, desc] = find_format(line.substr(9));
      if (!f) return true;
      // <encoding>/<clock rate>[/<channels>]
      const auto s1 = desc.find('/');
      f->encoding = std::string(desc.substr(0, s1));
      if (s1 != std::string_view::npos) {
        std::string_view after = desc.substr(s1 + 1);
        const auto s2 = after.find('/');
        f->clock_rate = to_u32(after.substr(0, s2)).value_or(0);
        if (s2 != std::string_view::npos) f->channels = to_u32(after.substr(s2 + 1)).value_or(0);
      }
    } else if (line.starts_with("a=fmtp:")) {
      auto [f, params] = find_format(line.substr(7));
      // A second fmtp for the same payload type replaces the first.
      if (f) f->fmtp = std::string(params);
    }
    return true;
  });
  return formats;
}

// Items are separated by ';', keys compare case-insensitively after trimming, and the first match
// wins. Given "level-asymmetry-allowed=1;packetization-mode=1", the key "packetization-mode" gives
// "1". Items without '=' are skipped.
std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    const auto semi = fmtp.find(';');
    const std::string_view item = trim(fmtp.substr(0, semi));
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && iequals(trim(item.substr(0, eq)), key))
      return std::string(trim(item.substr(eq + 1)));
    if (semi == std::string_view::npos) break;
    fmtp.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Only H.264 at 90 kHz with packetization-mode 1 can be chosen. Profiles are tried in
// kPreferredH264Profiles order, so profile preference outranks offer order; if no profile matches,
// the first eligible format is taken.
std::optional<int> choose_h264_payload(std::span<const OfferedFormat> formats) {
  auto mode1 = [](const OfferedFormat& f) {
    return iequals(f.encoding, "H264") && f.clock_rate == 90000 && fmtp_value(f.fmtp, "packetization-mode") == "1";
  };
  for (std::string_view profile : kPreferredH264Profiles) {
    for (const auto& f : formats) {
      if (!mode1(f)) continue;
      const auto plid = fmtp_value(f.fmtp, "profile-level-id");
      if (plid && iequals(*plid, profile)) return f.payload_type;
    }
  }
  for (const auto& f : formats)
    if (mode1(f)) return f.payload_type;
  return std::nullopt;
}

// An rtpmap without "/2" leaves channels at 0, so that format is not chosen.
std::optional<int> choose_opus_payload(std::span<const OfferedFormat> formats) {
  for (const auto& f : formats)
    if (iequals(f.encoding, "opus") && f.clock_rate == 48000 && f.channels == 2) return f.payload_type;
  return std::nullopt;
}

}  // namespace drovane::webrtc
