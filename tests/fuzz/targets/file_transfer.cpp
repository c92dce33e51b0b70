// Chunk and acknowledgement indexes from the agent as the transfer state takes
// them: chunks of an incoming transfer (any index, repeated, out of order) and
// acknowledgements of an outgoing one (any index, repeated, unknown). Chunks
// come out whole, each index once, in index order, never more than the
// transfer holds, and what waits out of order stays within its byte bound; the sender's count of acknowledged chunks
// matches the distinct indexes it sent that were acknowledged.
#include <set>

#include <fuzzer/FuzzedDataProvider.h>

#include "drovane/filexfer/transfer.h"
#include "fuzz_check.h"

using namespace drovane::filexfer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 64);

  // A small bound on what waits out of order, so that the input reaches it.
  TransferReceiver rx(count, in.ConsumeIntegralInRange<size_t>(0, 96));
  std::vector<std::vector<uint8_t>> first_copy(count);
  std::vector<bool> have(count, false);

  std::vector<IndexedChunk> prepared;
  for (uint32_t i = count; i-- > 0;) prepared.push_back({i, Bytes(1, uint8_t(i))});
  auto tx = new_transfer_state(1, nullptr, count);
  tx.prepared_chunks = prepared;
  tx.window = in.ConsumeIntegralInRange<unsigned>(1, 16);
  std::set<uint32_t> sent, acked;
  uint64_t round = 0;

  while (in.remaining_bytes() > 0) {
    if (in.ConsumeBool()) {  // a chunk of the incoming transfer
      const uint32_t index =
          in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, count + 2) : in.ConsumeIntegral<uint32_t>();
      Bytes bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 16));
      const auto stored = store_received_chunk(rx, index, bytes);
      const bool kept = stored == ChunkStore::Kept;
      if (stored == ChunkStore::OutOfRange) FUZZ_CHECK(index >= count);
      if (stored == ChunkStore::Repeat) FUZZ_CHECK(index < count && (index < rx.next_expected || have[index]));
      if (stored == ChunkStore::NoRoom) FUZZ_CHECK(index < count && index != rx.next_expected);
      if (kept) {
        FUZZ_CHECK(index < count && index >= rx.next_expected && !have[index]);
        have[index] = true;
        first_copy[index] = bytes;
      }
      FUZZ_CHECK(rx.pending.size() <= count);
      const uint32_t from = rx.next_expected;
      auto out = drain_in_order_chunks(rx);
      for (size_t k = 0; k < out.size(); ++k) FUZZ_CHECK(out[k] == first_copy[from + k]);
      FUZZ_CHECK(rx.next_expected == from + out.size() && rx.delivered == rx.next_expected);
      FUZZ_CHECK(rx.delivered <= count);
      FUZZ_CHECK(rx.pending_bytes <= rx.max_pending_bytes);
    } else {  // a round of the outgoing transfer and one acknowledgement
      for (auto& c : tx.fill_window(round)) sent.insert(c.index);
      tx.collect_resends(round);
      FUZZ_CHECK(tx.in_flight.size() <= tx.window);
      const uint32_t index = in.ConsumeIntegralInRange<uint32_t>(0, count + 2);
      const bool was_in_flight = tx.in_flight.count(index) > 0;
      tx.acknowledge(index);
      if (was_in_flight) acked.insert(index);
      FUZZ_CHECK(tx.acknowledged == acked.size());
      FUZZ_CHECK(tx.acknowledged <= count);
      ++round;
    }
  }
  FUZZ_CHECK(rx.is_complete() == (rx.delivered >= count));
  return 0;
}
