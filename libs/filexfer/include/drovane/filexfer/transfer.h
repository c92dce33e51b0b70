#pragma once
// Bookkeeping of chunked, acknowledged transfers. The caller owns the message
// layout, the round loop and its timing; this holds the state only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace drovane::filexfer {

using Bytes = std::vector<uint8_t>;

// Produces the blocks of an outgoing transfer in index order; nothing at the end.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual std::optional<Bytes> next_block() = 0;
};

// Read buffer over an open file descriptor (which it owns and closes).
class FileReader {
 public:
  static constexpr size_t kBufferSize = 262144;
  explicit FileReader(int fd);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Fills up to `len` bytes; returns how many were read. Fewer means the file
  // ended or a read failed.
  size_t read(uint8_t* out, size_t len);

 private:
  int fd_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t fill_ = 0;
  bool failed_ = false;
};

// Takes ownership of the descriptor.
std::unique_ptr<FileReader> new_file_reader(int fd);

// A file cut into fixed-size chunks. The chunks always add up to the size given
// at the start, even when the file shrinks or a read fails, because the peer was
// already told that size; the unread tail of such a chunk is zero bytes.
struct FileChunkSource final : ChunkSource {
  FileChunkSource(size_t chunk_size, uint64_t size, std::unique_ptr<FileReader> reader)
      : chunk_size(chunk_size), remaining(size), reader(std::move(reader)) {}
  std::optional<Bytes> next_block() override;

  size_t chunk_size;
  uint64_t remaining;
  std::unique_ptr<FileReader> reader;
};

std::optional<Bytes> read_transfer_block(FileChunkSource& source);

struct IndexedChunk {
  uint32_t index = 0;
  Bytes data;
  bool operator==(const IndexedChunk&) const = default;
};

struct TransferSender {
  struct InFlight {
    Bytes data;
    uint64_t round_last_sent = 0;
  };

  uint32_t id = 0;
  std::unique_ptr<ChunkSource> chunk_source;
  // Used when there is no chunk source; taken from the back.
  std::vector<IndexedChunk> prepared_chunks;
  uint32_t next_index = 0;
  uint32_t chunk_count = 0;
  uint32_t acknowledged = 0;
  unsigned window = 16;
  unsigned resend_after = 5;
  std::map<uint32_t, InFlight> in_flight;

  // New chunks that fit the window, in the order taken.
  std::vector<IndexedChunk> fill_window(uint64_t round);
  // Chunks unacknowledged for `resend_after` rounds or more.
  std::vector<IndexedChunk> collect_resends(uint64_t round);
  // Duplicate and unknown indexes change nothing.
  void acknowledge(uint32_t index);
  bool is_complete() const { return acknowledged >= chunk_count; }
};

TransferSender new_transfer_state(uint32_t id, std::unique_ptr<ChunkSource> chunk_source, uint32_t chunk_count);

// What waits out of order is bounded in bytes: far more than a sender's window
// of chunks, far less than a whole transfer a peer could hold back chunk 0 of.
inline constexpr size_t kMaxPendingBytes = 4u << 20;

struct TransferReceiver {
  explicit TransferReceiver(uint32_t chunk_count = 0, size_t max_pending_bytes = kMaxPendingBytes)
      : chunk_count(chunk_count), max_pending_bytes(max_pending_bytes) {}

  uint32_t chunk_count;
  std::map<uint32_t, Bytes> pending;
  size_t pending_bytes = 0;  // data bytes in `pending`
  size_t max_pending_bytes;
  uint32_t next_expected = 0;
  uint32_t delivered = 0;

  bool is_complete() const { return delivered >= chunk_count; }
};

enum class ChunkStore {
  Kept,
  Repeat,      // handed on already, or waiting already (the first copy stays)
  OutOfRange,  // not an index of this transfer
  NoRoom,      // would pass the pending bound; the sender must send it again later
};

// Keeps a chunk that arrived. The chunk next in order is always kept, so a
// full pending store never blocks progress.
ChunkStore store_received_chunk(TransferReceiver& receiver, uint32_t index, Bytes data);
// The data of every chunk that is now next in order.
std::vector<Bytes> drain_in_order_chunks(TransferReceiver& receiver);

}  // namespace drovane::filexfer
