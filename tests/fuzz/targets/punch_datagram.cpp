// A datagram on the session socket while punching or probing. The reader
// must agree with the markers: what is sent as PUNCH, ACK or PROBE is read
// back as that, with or without bytes after PUNCH and PROBE.
#include <string>

#include "drovane/transport/punch.h"
#include "fuzz_check.h"

using namespace drovane::transport;

namespace {

std::span<const uint8_t> as_span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto d = fuzz::bytes(data, size);
  const auto text = fuzz::text(data, size);
  const auto kind = classify_punch_datagram(d);
  switch (kind) {
    case PunchDatagram::Punch:
      FUZZ_CHECK(text.starts_with(kPunchMarker));
      break;
    case PunchDatagram::Ack:
      FUZZ_CHECK(text == kAckMarker);
      break;
    case PunchDatagram::Probe:
      FUZZ_CHECK(text.starts_with(kProbeMarker));
      break;
    case PunchDatagram::Other:
      FUZZ_CHECK(!text.starts_with(kPunchMarker) && text != kAckMarker && !text.starts_with(kProbeMarker));
      break;
  }
  // Markers followed by these bytes keep their meaning (ACK only alone).
  for (auto [marker, want] : {std::pair{kPunchMarker, PunchDatagram::Punch}, {kProbeMarker, PunchDatagram::Probe}}) {
    std::string m(marker);
    m.append(text);
    FUZZ_CHECK(classify_punch_datagram(as_span(m)) == want);
  }
  FUZZ_CHECK(classify_punch_datagram(as_span(kAckMarker)) == PunchDatagram::Ack);
  return 0;
}
