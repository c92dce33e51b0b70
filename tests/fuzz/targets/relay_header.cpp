// The relay's side of a relayed path: the session header taken from a key
// text, and datagrams from the relay address, which may carry anything. What
// build_relay_handshake writes reads back as the same handshake message.
#include <fuzzer/FuzzedDataProvider.h>

#include "drovane/core/relay.h"
#include "fuzz_check.h"

using namespace drovane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString(16);
  const auto header = parse_relay_header(key);
  for (size_t i = 0; i < kRelayHeaderLen; ++i) FUZZ_CHECK(header.bytes[i] == (i < key.size() ? uint8_t(key[i]) : 0));
  const auto datagram = in.ConsumeRemainingBytes<uint8_t>();

  if (auto payload = relay_payload(header, datagram)) {
    FUZZ_CHECK(datagram.size() > kRelayHeaderLen && header.prefixes(datagram));
    FUZZ_CHECK(payload->data() == datagram.data() + kRelayHeaderLen);
    FUZZ_CHECK(payload->size() == datagram.size() - kRelayHeaderLen);
    if (auto message = relay_handshake_message(*payload)) {
      // The reader takes exactly what the writer puts in.
      auto rebuilt = build_relay_handshake(header, *message);
      FUZZ_CHECK(rebuilt == datagram);
    }
  } else {
    FUZZ_CHECK(datagram.size() <= kRelayHeaderLen || !header.prefixes(datagram));
  }

  // Round trip: the datagram's bytes as a handshake message of our own.
  auto built = build_relay_handshake(header, datagram);
  auto payload = relay_payload(header, built);
  FUZZ_CHECK(payload);
  auto message = relay_handshake_message(*payload);
  FUZZ_CHECK(message && std::equal(message->begin(), message->end(), datagram.begin(), datagram.end()));
  return 0;
}
