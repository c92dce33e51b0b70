/*
 * Cuts a file into blocks, sends them as indexed chunks through a bounded window with resends by
 * round age, and puts them back in order on the receiving side. FileReader buffers reads from a
 * descriptor that it closes; FileChunkSource pads its blocks with zeros up to the announced size.
 * TransferSender keeps each sent chunk in in_flight until it is acknowledged. The receiver parks
 * chunks in pending until drain_in_order_chunks releases the run that starts at next_expected.
 */
#include "drovane/filexfer/transfer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drovane::filexfer {

FileReader::FileReader(int fd) : fd_(fd), buf_(new uint8_t[kBufferSize]) {}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

size_t FileReader::read(uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len) {
    if (pos_ == fill_) {
      // After end of file or an error no further read is tried, so every later call returns 0.
      if (failed_) break;
      ssize_t n;
      do {
        n = ::read(fd_, buf_.get(), kBufferSize);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // End of file or a failure: the caller pads; later calls stay short.
        failed_ = true;
        break;
      }
      pos_ = 0;
      fill_ = static_cast<size_t>(n);
    }
    size_t take = std::min(len - done, fill_ - pos_);
    std::memcpy(out + done, buf_.get() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

std::unique_ptr<FileReader> new_file_reader(int fd) { return std::make_unique<FileReader>(fd); }

std::optional<Bytes> read_transfer_block(FileChunkSource& source) {
  if (source.remaining == 0) return std::nullopt;
  size_t n = static_cast<size_t>(std::min<uint64_t>(source.chunk_size, source.remaining));
  Bytes block(n, 0);  // zero-filled: a short read leaves zeros in the tail
  if (source.reader) source.reader->read(block.data(), n);
  // remaining drops by the whole block even after a short read, so the blocks always add up to the
  // announced size.
  source.remaining -= n;
  return block;
}

std::optional<Bytes> FileChunkSource::next_block() { return read_transfer_block(*this); }

TransferSender new_transfer_state(uint32_t id, std::unique_ptr<ChunkSource> chunk_source, uint32_t chunk_count) {
  TransferSender s;
  s.id = id;
  s.chunk_source = std::move(chunk_source);
  s.chunk_count = chunk_count;
  return s;
}

std::vector<IndexedChunk> TransferSender::fill_window(uint64_t round) {
  std::vector<IndexedChunk> out;
  while (in_flight.size() < window) {
    IndexedChunk chunk;
    if (chunk_source) {
      auto block = chunk_source->next_block();
      // An empty block ends filling just as the end of the source does.
      if (!block || block->empty()) break;
      chunk.index = next_index++;
      chunk.data = std::move(*block);
    } else {
      if (prepared_chunks.empty()) break;
      chunk = std::move(prepared_chunks.back());
      prepared_chunks.pop_back();
    }
    // A chunk whose index is already in flight replaces that entry, so in_flight does not grow and
    // the loop takes another chunk.
    in_flight[chunk.index] = InFlight{chunk.data, round};
    out.push_back(std::move(chunk));
  }
  return out;
}

std::vector<IndexedChunk> TransferSender::collect_resends(uint64_t round) {
  std::vector<IndexedChunk> out;
  for (auto& [index, entry] : in_flight) {
    // An earlier round counts as age 0 rather than wrapping. With resend_after 50, a chunk sent in
    // round 3 returns in rounds 53, 103 and 153.
    uint64_t age = round > entry.round_last_sent ? round - entry.round_last_sent : 0;
    if (age >= resend_after) {
      entry.round_last_sent = round;
      out.push_back(IndexedChunk{index, entry.data});
    }
  }
  return out;
}

void TransferSender::acknowledge(uint32_t index) {
  if (in_flight.erase(index) != 0) ++acknowledged;
}

ChunkStore store_received_chunk(TransferReceiver& receiver, uint32_t index, Bytes data) {
  if (index >= receiver.chunk_count) return ChunkStore::OutOfRange;
  if (index < receiver.next_expected || receiver.pending.contains(index)) return ChunkStore::Repeat;
  // The chunk next in order is taken even past the byte bound, since only it lets the drain free
  // room.
  if (index != receiver.next_expected && receiver.pending_bytes + data.size() > receiver.max_pending_bytes)
    return ChunkStore::NoRoom;
  receiver.pending_bytes += data.size();
  receiver.pending.emplace(index, std::move(data));
  return ChunkStore::Kept;
}

std::vector<Bytes> drain_in_order_chunks(TransferReceiver& receiver) {
  std::vector<Bytes> out;
  for (auto it = receiver.pending.find(receiver.next_expected); it != receiver.pending.end();
       it = receiver.pending.find(receiver.next_expected)) {
    receiver.pending_bytes -= it->second.size();
    out.push_back(std::move(it->second));
    receiver.pending.erase(it);
    ++receiver.next_expected;
    ++receiver.delivered;
  }
  return out;
}

}  // namespace drovane::filexfer
