// A datagram on the session socket while the Binding client waits for its
// answer. The transaction id is the one the seeds were written with; the
// fuzzer finds it in the seeds and keeps it.
#include "drovane/transport/stun.h"
#include "fuzz_check.h"

using namespace drovane::transport;

namespace fuzz {
inline constexpr StunTransactionId kStunSeedId{0x5a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = parse_binding_response(fuzz::bytes(data, size), fuzz::kStunSeedId);
  if (auto* m = std::get_if<StunMapped>(&r)) {
    // Only an answer to our own request (header with our id) gives an address.
    FUZZ_CHECK(size >= 20);
    FUZZ_CHECK(std::equal(fuzz::kStunSeedId.begin(), fuzz::kStunSeedId.end(), data + 8));
    FUZZ_CHECK(data[0] == 0x01 && data[1] == 0x01);  // a Binding success response
    FUZZ_CHECK(m->addr.address().is_v4());
  }
  if (auto* rem = std::get_if<StunRemember>(&r)) FUZZ_CHECK(!rem->text.empty());
  return 0;
}
