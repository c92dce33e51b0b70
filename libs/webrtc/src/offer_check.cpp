#include "drovane/webrtc/offer_check.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "drovane/webrtc/sdp.h"

namespace drovane::webrtc {
namespace {

using Refusal = std::unexpected<std::string>;

// Outside bytes as they may appear in a log line: short and printable.
std::string shown(std::string_view s) {
  constexpr std::size_t kMax = 40;
  std::string out;
  for (char c : s.substr(0, kMax)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (s.size() > kMax) out += "...";
  return out;
}

// The words of a list separated by single spaces; none when a word is empty
// (two spaces in a row, a space at either end): the stack's parser and ours
// could read such a line differently.
std::optional<std::vector<std::string_view>> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto sp = s.find(' ');
    if (sp == 0 || s.empty()) return std::nullopt;
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    s.remove_prefix(sp + 1);
  }
}

std::optional<std::uint64_t> to_u64(std::string_view s) {
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Section {
  std::string_view kind;
  std::string_view port;
  std::string_view proto;
  std::vector<std::string_view> formats;
  std::optional<std::string_view> mid;
  std::optional<std::string_view> max_message_size;
  std::size_t begin = 0;  // offsets of the section's text in the offer
  std::size_t end = 0;
};

bool is_sctp_proto(std::string_view proto) {
  return proto == "UDP/DTLS/SCTP" || proto == "DTLS/SCTP" || proto == "TCP/DTLS/SCTP";
}

// White space as GStreamer's SDP parser knows it, besides the line feed.
bool is_parser_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// An attribute line as GStreamer reads it: the name up to the first colon,
// the value after it (empty without one).
struct Attribute {
  std::string_view key;
  std::string_view value;
};
Attribute attribute(std::string_view line) {
  const std::string_view a = line.substr(2);
  const auto colon = a.find(':');
  if (colon == std::string_view::npos) return {a, {}};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

// What the lines of an offer say, read as GStreamer's parser reads them.
struct ParsedOffer {
  std::vector<Section> sections;
  std::vector<std::vector<std::string_view>> bundles;
  // webrtcbin bundles by the session's first group line alone: its index
  // into `bundles`, when that line is a BUNDLE group.
  std::optional<std::size_t> stack_bundle;
};

// The state of the line-by-line reading besides what it has found so far.
struct OfferReader {
  ParsedOffer offer;
  bool group_seen = false;
  std::size_t candidates = 0;
};

using Step = std::expected<void, std::string>;

Step check_whole_offer(std::string_view sdp) {
  if (sdp.size() > kOfferMaxBytes)
    return Refusal(fmt::format("offer가 너무 큼({}바이트, 상한 {})", sdp.size(), kOfferMaxBytes));
  if (sdp.find('\0') != std::string_view::npos) return Refusal("offer에 NUL 문자");
  if (!sdp.starts_with("v=0\r\n") && !sdp.starts_with("v=0\n")) return Refusal("v=0으로 시작하지 않음");
  return {};
}

// GStreamer's parser skips white space before a line and ends a line at any
// carriage return: such a line would mean one thing here and another to
// webrtcbin (an indented m-line is a section there).
Step check_line_text(std::string_view line) {
  if (!line.empty() && is_parser_space(line.front()))
    return Refusal(fmt::format("공백으로 시작하는 줄: {}", shown(line)));
  if (std::any_of(line.begin(), line.end(), [](char c) { return c != ' ' && is_parser_space(c); }))
    return Refusal(fmt::format("줄 안에 제어 문자: {}", shown(line)));
  return {};
}

Step read_media_line(OfferReader& r, std::string_view line, std::size_t line_start) {
  auto& sections = r.offer.sections;
  if (!sections.empty()) sections.back().end = line_start;
  const auto w = words(line.substr(2));
  if (!w || w->size() < 4) return Refusal(fmt::format("m= 줄 형식 오류: {}", shown(line)));
  Section s;
  s.kind = (*w)[0];
  s.port = (*w)[1];
  s.proto = (*w)[2];
  s.formats.assign(w->begin() + 3, w->end());
  s.begin = line_start;
  sections.push_back(std::move(s));
  return {};
}

// An attribute before the first m= line: only the group lines count.
Step read_session_attribute(OfferReader& r, const Attribute& a, std::string_view line) {
  if (a.key != "group") return {};
  const bool first_group = !std::exchange(r.group_seen, true);
  if (a.value == "BUNDLE") return Refusal("빈 BUNDLE 그룹");
  if (a.value.starts_with("BUNDLE ")) {
    auto w = words(a.value.substr(std::string_view("BUNDLE ").size()));
    if (!w) return Refusal(fmt::format("BUNDLE 줄 형식 오류: {}", shown(line)));
    if (first_group) r.offer.stack_bundle = r.offer.bundles.size();
    r.offer.bundles.push_back(std::move(*w));
  }
  return {};
}

Step read_media_attribute(Section& s, const Attribute& a, std::string_view line) {
  if (a.key == "mid") {
    if (s.mid) return Refusal(fmt::format("한 미디어에 mid 둘: {}", shown(line)));
    s.mid = a.value;
    if (s.mid->empty()) return Refusal("빈 mid");
  } else if (a.key == "max-message-size") {
    if (s.max_message_size) return Refusal(fmt::format("한 미디어에 max-message-size 둘: {}", shown(line)));
    s.max_message_size = a.value;
  }
  return {};
}

Step read_attribute_line(OfferReader& r, std::string_view line) {
  // The parser skips blanks before an attribute's name too.
  if (line.starts_with("a= ")) return Refusal(fmt::format("속성 이름 앞에 공백: {}", shown(line)));
  const Attribute a = attribute(line);
  if (a.key == "candidate" && ++r.candidates > kOfferMaxCandidates)
    return Refusal(fmt::format("후보가 너무 많음(상한 {})", kOfferMaxCandidates));
  if (r.offer.sections.empty()) return read_session_attribute(r, a, line);
  return read_media_attribute(r.offer.sections.back(), a, line);
}

// The offer's sections, their mids and formats, and its BUNDLE groups, line
// by line; the first line that could be read otherwise by webrtcbin, or that
// says something twice, refuses the offer.
std::expected<ParsedOffer, std::string> parse_offer(std::string_view sdp) {
  if (auto whole = check_whole_offer(sdp); !whole) return Refusal(whole.error());
  OfferReader r;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    const auto nl = sdp.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? sdp.size() : nl + 1;
    std::string_view line = sdp.substr(pos, next - pos);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kOfferMaxLineBytes) return Refusal(fmt::format("줄이 너무 김({}바이트)", line.size()));
    const std::size_t line_start = pos;
    pos = next;

    Step step = check_line_text(line);
    if (step && line.starts_with("m="))
      step = read_media_line(r, line, line_start);
    else if (step && line.starts_with("a="))
      step = read_attribute_line(r, line);
    if (!step) return Refusal(step.error());
  }
  if (!r.offer.sections.empty()) r.offer.sections.back().end = sdp.size();
  return std::move(r.offer);
}

// Mids: every section has one, no two the same, and a BUNDLE group names
// only sections that exist.
Step check_mids(const ParsedOffer& offer) {
  const auto& sections = offer.sections;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (!sections[i].mid) return Refusal(fmt::format("mid 없는 미디어(m={})", shown(sections[i].kind)));
    for (std::size_t j = 0; j < i; ++j)
      if (*sections[j].mid == *sections[i].mid) return Refusal(fmt::format("mid 중복: {}", shown(*sections[i].mid)));
  }
  for (const auto& group : offer.bundles)
    for (std::string_view mid : group)
      if (std::none_of(sections.begin(), sections.end(), [&](const Section& s) { return *s.mid == mid; }))
        return Refusal(fmt::format("BUNDLE이 없는 mid를 가리킴: {}", shown(mid)));
  return {};
}

// The one section of each kind.
struct OfferKinds {
  const Section* video = nullptr;
  const Section* data = nullptr;
  const Section* audio = nullptr;
};

bool in_stack_bundle(const ParsedOffer& offer, std::string_view mid) {
  if (!offer.stack_bundle) return false;
  const auto& group = offer.bundles[*offer.stack_bundle];
  return std::find(group.begin(), group.end(), mid) != group.end();
}

// A section's port and payload-type numbers.
Step check_section_numbers(const ParsedOffer& offer, const Section& s) {
  // "9" or "9/2": a number. 0 is a refused section, unless the section
  // rides on the BUNDLE transport (bundle-only sections have port 0).
  const auto port = to_u64(s.port.substr(0, s.port.find('/')));
  if (!port || *port > 65535) return Refusal(fmt::format("m= 줄 포트 오류: {}", shown(s.port)));
  if (*port == 0 && !in_stack_bundle(offer, *s.mid) && s.kind != "audio")
    return Refusal(fmt::format("{} 거부된 미디어(port 0)", s.kind));
  if (s.kind != "application")
    for (std::string_view f : s.formats)
      if (auto pt = to_u64(f); !pt || *pt > 127) return Refusal(fmt::format("{} 형식 번호 오류: {}", s.kind, shown(f)));
  return {};
}

// Exactly one video and one SCTP data section, at most one audio section,
// nothing else.
std::expected<OfferKinds, std::string> check_sections(const ParsedOffer& offer) {
  OfferKinds kinds;
  for (const auto& s : offer.sections) {
    const Section** slot = s.kind == "video"         ? &kinds.video
                           : s.kind == "audio"       ? &kinds.audio
                           : s.kind == "application" ? &kinds.data
                                                     : nullptr;
    if (!slot) return Refusal(fmt::format("받지 않는 미디어: {}", shown(s.kind)));
    if (*slot) return Refusal(fmt::format("{} 둘 이상", shown(s.kind)));
    *slot = &s;
    if (auto numbers = check_section_numbers(offer, s); !numbers) return Refusal(numbers.error());
  }
  if (!kinds.video) return Refusal("video 없음");
  if (!kinds.data) return Refusal("데이터 채널(application) 없음");
  const Section& data = *kinds.data;
  if (!is_sctp_proto(data.proto) ||
      std::find(data.formats.begin(), data.formats.end(), "webrtc-datachannel") == data.formats.end())
    return Refusal(fmt::format("application이 SCTP 데이터 채널이 아님: {}", shown(data.proto)));
  return kinds;
}

// What webrtcbin is to be told of an offer that passed: the H.264 format,
// the data channel's message size, the sections and the BUNDLE group.
std::expected<CheckedOffer, std::string> checked_offer(std::string_view sdp, const ParsedOffer& offer,
                                                       const OfferKinds& kinds) {
  CheckedOffer out;
  const Section& video = *kinds.video;
  const auto formats = offered_formats(sdp.substr(video.begin, video.end - video.begin), "video");
  const auto h264 = choose_h264_payload(formats);
  if (!h264) return Refusal("video에 H.264(packetization-mode=1) 없음");
  out.h264_payload = *h264;
  if (const auto& size = kinds.data->max_message_size) {
    const auto v = to_u64(*size);
    if (!v) return Refusal(fmt::format("max-message-size 형식 오류: {}", shown(*size)));
    out.max_message_size = *v;
  }
  for (const auto& s : offer.sections) out.sections.push_back(OfferSection{std::string(s.kind), std::string(*s.mid)});
  if (offer.stack_bundle)
    for (std::string_view mid : offer.bundles[*offer.stack_bundle]) out.bundle.emplace_back(mid);
  return out;
}

}  // namespace

std::expected<CheckedOffer, std::string> check_offer(std::string_view sdp) {
  const auto offer = parse_offer(sdp);
  if (!offer) return Refusal(offer.error());
  if (auto mids = check_mids(*offer); !mids) return Refusal(mids.error());
  const auto kinds = check_sections(*offer);
  if (!kinds) return Refusal(kinds.error());
  return checked_offer(sdp, *offer, *kinds);
}

}  // namespace drovane::webrtc
