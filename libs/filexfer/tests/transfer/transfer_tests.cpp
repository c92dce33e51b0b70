/*
 * Checks the transfer code piece by piece and end to end. Sender tests drive fill_window,
 * collect_resends and acknowledge by hand with explicit round numbers. File tests read real
 * temporary files through FileChunkSource, and receiver tests call store_received_chunk and
 * drain_in_order_chunks directly. LossyLink joins a sender and a receiver over a link that loses,
 * repeats and swaps messages, seeded per instance so each seed replays the same run.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "drovane/filexfer/transfer.h"
#include "drovane/testing/bytes.h"
#include "drovane/testing/files.h"

using drovane::testing::pattern;
using namespace drovane::filexfer;

namespace {

std::vector<uint32_t> indexes(const std::vector<IndexedChunk>& chunks) {
  std::vector<uint32_t> out;
  for (auto& c : chunks) out.push_back(c.index);
  return out;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to_exclusive) {
  std::vector<uint32_t> v(to_exclusive - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Hands out `count` blocks of `size` bytes, each filled with its own index.
struct CountingSource final : ChunkSource {
  // made counts the blocks handed out and also serves as each block's fill byte, wrapping past 255
  // through the cast.
  uint32_t count, made = 0;
  size_t size;
  CountingSource(uint32_t count, size_t size) : count(count), size(size) {}
  std::optional<Bytes> next_block() override {
    if (made == count) return std::nullopt;
    return Bytes(size, static_cast<uint8_t>(made++));
  }
};

// A private folder holding one file with these bytes.
struct TempFile {
  drovane::testing::TempFolder dir{"drovane-xfer"};
  std::string path = (dir / "data").string();
  explicit TempFile(const Bytes& content) { drovane::testing::write_bytes(path, content); }
};

}  // namespace

TEST(TransferSender, StartsWithDefaultsAndEmptyTransferIsComplete) {
  // A transfer of zero chunks with no source counts as complete at once and has nothing to send.
  auto s = new_transfer_state(7, nullptr, 0);
  EXPECT_EQ(s.id, 7u);
  EXPECT_EQ(s.window, 16u);
  EXPECT_EQ(s.resend_after, 5u);
  EXPECT_TRUE(s.is_complete());
  EXPECT_TRUE(s.fill_window(0).empty());
}

TEST(TransferSender, WindowLimitsChunksInFlight) {
  // 1 MiB in 16 KiB chunks: 64 chunks, window 48.
  auto s = new_transfer_state(1, std::make_unique<CountingSource>(64, 16384), 64);
  s.window = 48;
  s.resend_after = 50;
  EXPECT_EQ(indexes(s.fill_window(0)), range(0, 48));
  // The first fill sends 0 to 47. The next round sends nothing, as in_flight already holds window
  // entries.
  EXPECT_TRUE(s.fill_window(1).empty());
  for (uint32_t i = 0; i < 10; ++i) s.acknowledge(i);
  EXPECT_EQ(s.acknowledged, 10u);
  // Ten acknowledgements free ten slots of the window, so exactly 48 to 57 follow.
  EXPECT_EQ(indexes(s.fill_window(2)), range(48, 58));
  for (uint32_t i = 10; i < 58; ++i) s.acknowledge(i);
  // Forty-eight slots are free but only six chunks remain, so the exhausted source ends the fill
  // at 63.
  EXPECT_EQ(indexes(s.fill_window(3)), range(58, 64));
  for (uint32_t i = 58; i < 64; ++i) s.acknowledge(i);
  EXPECT_TRUE(s.is_complete());
}

TEST(TransferSender, ResendsEveryResendAfterRoundsUntilAcknowledged) {
  auto s = new_transfer_state(1, std::make_unique<CountingSource>(1, 4), 1);
  s.resend_after = 50;
  // Nothing is in flight before round 3, so no round can yield a resend.
  for (uint64_t r = 0; r < 3; ++r) EXPECT_TRUE(s.collect_resends(r).empty());
  ASSERT_EQ(indexes(s.fill_window(3)), std::vector<uint32_t>{0});
  std::vector<uint64_t> resent_in;
  for (uint64_t r = 3; r <= 160; ++r)
    if (!s.collect_resends(r).empty()) resent_in.push_back(r);
  // Each resend resets round_last_sent, so resends come every 50 rounds from the send in round 3,
  // not in every round after 53.
  EXPECT_EQ(resent_in, (std::vector<uint64_t>{53, 103, 153}));
  s.acknowledge(0);
  EXPECT_TRUE(s.collect_resends(1000).empty());
  EXPECT_TRUE(s.is_complete());
}

TEST(TransferSender, ResendCarriesTheSameDataAndOlderRoundNeverUnderflows) {
  auto s = new_transfer_state(1, std::make_unique<CountingSource>(2, 3), 2);
  s.resend_after = 1;
  auto first = s.fill_window(10);
  // A round number lower than the one a chunk was sent in counts as age 0.
  EXPECT_TRUE(s.collect_resends(4).empty());
  // Round 11 is one past the send in round 10, which meets resend_after 1. Both chunks come back
  // with the indexes and data that the first fill returned.
  auto again = s.collect_resends(11);
  EXPECT_EQ(again, first);
}

TEST(TransferSender, DuplicateAndUnknownAcknowledgementsCountOnce) {
  auto s = new_transfer_state(1, std::make_unique<CountingSource>(3, 1), 3);
  s.fill_window(0);
  s.acknowledge(1);
  s.acknowledge(1);
  s.acknowledge(99);
  EXPECT_EQ(s.acknowledged, 1u);
  EXPECT_FALSE(s.is_complete());
}

TEST(TransferSender, PreparedChunksAreTakenFromTheBack) {
  auto s = new_transfer_state(1, nullptr, 3);
  // Pushes indexes 2, 1, 0, so 0 sits at the back and is taken first.
  for (uint32_t i = 3; i-- > 0;) s.prepared_chunks.push_back({i, Bytes{static_cast<uint8_t>(i)}});
  s.window = 2;
  auto first = s.fill_window(0);
  EXPECT_EQ(indexes(first), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(first[1].data, Bytes{1});
  s.acknowledge(0);
  EXPECT_EQ(indexes(s.fill_window(1)), std::vector<uint32_t>{2});
}

TEST(TransferSender, RefillOfAnIndexAlreadyInFlightDoesNotCountTwice) {
  auto s = new_transfer_state(1, nullptr, 2);
  s.prepared_chunks = {{0, Bytes{2}}, {0, Bytes{1}}};
  // The back entry, Bytes{1}, goes first and the front one, Bytes{2}, second; both are returned
  // although in_flight holds a single index.
  EXPECT_EQ(indexes(s.fill_window(0)), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(s.in_flight.size(), 1u);
  EXPECT_EQ(s.in_flight.at(0).data, Bytes{2});  // the later one replaced it
}

TEST(FileChunkSource, CutsTheFileIntoFullChunksAndAShortLastOne) {
  Bytes content = pattern(40000, 1);
  TempFile f(content);
  // The descriptor passes to the FileReader, whose destructor closes it, so the test never closes
  // it.
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileChunkSource src(16384, content.size(), new_file_reader(fd));
  Bytes joined;
  std::vector<size_t> sizes;
  while (auto b = src.next_block()) {
    sizes.push_back(b->size());
    joined.insert(joined.end(), b->begin(), b->end());
  }
  // 40000 bytes make two full 16384-byte blocks and a last one of 40000 - 32768 = 7232.
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(joined, content);
}

TEST(FileChunkSource, FileShorterThanAnnouncedStillYieldsTheAnnouncedSize) {
  // The peer was told 600000 bytes; the file holds only 300001 (spanning more
  // than one read buffer). The rest arrives as zero bytes, never as a short chunk.
  Bytes content = pattern(300001, 2);
  TempFile f(content);
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileChunkSource src(16384, 600000, new_file_reader(fd));
  Bytes joined;
  size_t blocks = 0;
  while (auto b = src.next_block()) {
    ++blocks;
    joined.insert(joined.end(), b->begin(), b->end());
  }
  // 600000 / 16384 rounded up gives 37 blocks: 36 full ones of 589824 bytes and a last one of
  // 10176.
  EXPECT_EQ(blocks, (600000u + 16383) / 16384);
  ASSERT_EQ(joined.size(), 600000u);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), joined.begin()));
  // Once the reader hits end of file it stays failed, so every byte past 300001 keeps the block's
  // zero fill.
  EXPECT_TRUE(std::all_of(joined.begin() + content.size(), joined.end(), [](uint8_t b) { return b == 0; }));
}

TEST(FileChunkSource, ReadFailureGivesZeroFilledChunks) {
  // A write-only descriptor fails every read.
  TempFile f(Bytes(10, 0xAA));
  int fd = ::open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileChunkSource src(4, 10, new_file_reader(fd));
  std::vector<Bytes> blocks;
  while (auto b = src.next_block()) blocks.push_back(*b);
  // The 10 announced bytes come as blocks of 4, 4 and 2, each all zero although the file holds
  // 0xAA.
  EXPECT_EQ(blocks, (std::vector<Bytes>{Bytes(4, 0), Bytes(4, 0), Bytes(2, 0)}));
}

TEST(TransferReceiver, DeliversInIndexOrder) {
  TransferReceiver r(3);
  // Chunk 2 waits in pending while next_expected is still 0, so the drain below returns nothing.
  EXPECT_EQ(store_received_chunk(r, 2, Bytes{2}), ChunkStore::Kept);
  EXPECT_TRUE(drain_in_order_chunks(r).empty());
  EXPECT_EQ(store_received_chunk(r, 0, Bytes{0}), ChunkStore::Kept);
  EXPECT_EQ(drain_in_order_chunks(r), std::vector<Bytes>{Bytes{0}});
  EXPECT_EQ(store_received_chunk(r, 1, Bytes{1}), ChunkStore::Kept);
  // Chunk 1 closes the gap, so one drain releases both 1 and the waiting 2.
  EXPECT_EQ(drain_in_order_chunks(r), (std::vector<Bytes>{Bytes{1}, Bytes{2}}));
  EXPECT_EQ(store_received_chunk(r, 1, Bytes{9}), ChunkStore::Repeat);  // already handed on
  EXPECT_TRUE(drain_in_order_chunks(r).empty());
  EXPECT_TRUE(r.is_complete());
  EXPECT_EQ(r.delivered, 3u);
  EXPECT_EQ(r.pending_bytes, 0u);
}

TEST(TransferReceiver, FirstCopyWinsAndIndexesOutsideTheTransferAreDropped) {
  TransferReceiver r(4);
  EXPECT_EQ(store_received_chunk(r, 3, Bytes{'a'}), ChunkStore::Kept);
  EXPECT_EQ(store_received_chunk(r, 3, Bytes{'b'}), ChunkStore::Repeat);
  EXPECT_EQ(store_received_chunk(r, 4, Bytes{'x'}), ChunkStore::OutOfRange);
  EXPECT_EQ(store_received_chunk(r, 0xFFFFFFFFu, Bytes{'x'}), ChunkStore::OutOfRange);
  EXPECT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.pending.at(3), Bytes{'a'});
}

TEST(TransferReceiver, WithheldFirstChunkKeepsWhatWaitsUnderTheBound) {
  // 2 GiB in 16 KiB chunks, chunk 0 held back: only the bound's worth waits;
  // the rest is refused for room until chunk 0 lets the store drain.
  constexpr uint32_t kChunk = 16384;
  TransferReceiver r(131072);
  uint32_t kept = 0;
  // Chunks from 1 onward are kept until the next would push pending_bytes past the bound. As
  // nothing drains, every later one gets NoRoom.
  for (uint32_t i = 1; i < 1000; ++i) {
    auto s = store_received_chunk(r, i, Bytes(kChunk, static_cast<uint8_t>(i)));
    if (s == ChunkStore::Kept)
      ++kept;
    else
      EXPECT_EQ(s, ChunkStore::NoRoom) << i;
    ASSERT_LE(r.pending_bytes, kMaxPendingBytes);
  }
  EXPECT_EQ(kept, kMaxPendingBytes / kChunk);
  // The chunk next in order is taken even with the store full.
  EXPECT_EQ(store_received_chunk(r, 0, Bytes(kChunk, 0)), ChunkStore::Kept);
  auto drained = drain_in_order_chunks(r);
  // The kept chunks form the unbroken run 1 to kept, so the drain after chunk 0 releases kept + 1
  // chunks.
  ASSERT_EQ(drained.size(), kept + 1);
  for (uint32_t i = 0; i < drained.size(); ++i) EXPECT_EQ(drained[i], Bytes(kChunk, static_cast<uint8_t>(i)));
  EXPECT_EQ(r.pending_bytes, 0u);
  // What found no room before is taken now.
  EXPECT_EQ(store_received_chunk(r, kept + 5, Bytes(kChunk, 1)), ChunkStore::Kept);
}

// A sender and a receiver joined by a seeded link that loses, repeats and
// reorders messages both ways; the caller's round loop as the file service
// runs it. The receiver acknowledges every chunk it sees.
class LossyLink : public ::testing::TestWithParam<uint32_t> {};

TEST_P(LossyLink, TransferArrivesWholeAndInOrder) {
  std::mt19937 rng(GetParam());
  const uint32_t chunk_size = 1000;
  Bytes content = pattern(97 * chunk_size + 123, GetParam());
  // 97123 bytes in chunks of 1000 round up to 98 chunks, the last holding 123 bytes.
  const uint32_t count = (content.size() + chunk_size - 1) / chunk_size;

  auto sender = new_transfer_state(5, nullptr, count);
  // Pushing from the last index down leaves chunk 0 at the back, so fill_window sends the chunks
  // in index order.
  for (uint32_t i = count; i-- > 0;) {
    size_t off = size_t(i) * chunk_size, n = std::min<size_t>(chunk_size, content.size() - off);
    sender.prepared_chunks.push_back({i, Bytes(content.begin() + off, content.begin() + off + n)});
  }
  sender.window = 16;
  sender.resend_after = 4;
  TransferReceiver receiver(count);

  std::bernoulli_distribution lose(0.15), repeat(0.1), swap(0.3);
  // Generic parameters let one lambda carry chunks to the receiver and indexes back to the sender.
  // It empties `in` and appends to `out`.
  auto carry = [&](auto& in, auto& out) {
    // Messages sent this round travel with loss, duplication and reordering.
    std::deque<std::decay_t<decltype(in.front())>> wire;
    for (auto& m : in) {
      if (lose(rng)) continue;
      wire.push_back(m);
      // m is copied, not moved, so a repeat can push the same message a second time.
      if (repeat(rng)) wire.push_back(m);
    }
    for (size_t i = 1; i < wire.size(); ++i)
      if (swap(rng)) std::swap(wire[i - 1], wire[i]);
    out.insert(out.end(), wire.begin(), wire.end());
    in.clear();
  };

  Bytes received;
  std::vector<IndexedChunk> to_receiver, at_receiver;
  std::vector<uint32_t> to_sender, at_sender;
  uint64_t round = 0;
  for (; !sender.is_complete() && round < 10000; ++round) {
    for (auto& c : sender.fill_window(round)) to_receiver.push_back(std::move(c));
    for (auto& c : sender.collect_resends(round)) to_receiver.push_back(std::move(c));
    carry(to_receiver, at_receiver);
    for (auto& c : at_receiver) {
      // The store's verdict is not checked, so repeats and chunks already delivered are
      // acknowledged too. The drain after each arrival appends to received in index order.
      store_received_chunk(receiver, c.index, c.data);
      to_sender.push_back(c.index);
      for (auto& d : drain_in_order_chunks(receiver)) received.insert(received.end(), d.begin(), d.end());
    }
    at_receiver.clear();
    carry(to_sender, at_sender);
    // Acknowledgements cross the same lossy link, so a lost one leaves the chunk in flight to be
    // resent later.
    for (auto i : at_sender) sender.acknowledge(i);
    at_sender.clear();
  }
  ASSERT_TRUE(sender.is_complete()) << "rounds: " << round;
  EXPECT_EQ(sender.acknowledged, count);
  EXPECT_TRUE(receiver.is_complete());
  EXPECT_EQ(received, content);
}

// Names each instance after its seed: Seed1, Seed2, Seed3, Seed42 and Seed1234.
INSTANTIATE_TEST_SUITE_P(Seeds, LossyLink, ::testing::Values(1u, 2u, 3u, 42u, 1234u),
                         [](const ::testing::TestParamInfo<unsigned>& i) { return "Seed" + std::to_string(i.param); });
