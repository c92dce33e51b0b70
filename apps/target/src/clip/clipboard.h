#pragma once
// The clipboard worker: keeps the local pasteboard and the agent's clipboard
// in step for the whole session. Text goes across at once; images and copied
// files are offered, sent on request in acknowledged chunks, and unpacked or
// placed on the pasteboard on arrival.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clip/clip_files.h"
#include "drovane/base/channel_fwd.h"
#include "drovane/platform/desktop.h"
#include "drovane/platform/pasteboard.h"
#include "drovane/protocol/clip_msg.h"
#include "files/relay_quota.h"
#include "session_parts/sinks_fwd.h"
#include "session_parts/thread_starter.h"

namespace drovane::target {

inline constexpr size_t kClipMaxText = 1048576;      // 1 MiB; one byte more is not sent
inline constexpr uint32_t kClipMaxImage = 16777216;  // 16 MiB of RGBA
inline constexpr size_t kClipImageChunk = 1024;
inline constexpr uint32_t kClipMaxGen = 2147483647;

// What may wait for the worker, in bytes; a message counts its length on the
// wire (nothing it holds is longer) and its place in the queue. The worker can
// be busy for long (unpacking a large set) while the agent sends, and the
// receive path never waits for room, it refuses. Chunks and their
// acknowledgements are taken only up to the lower bound: either side sends
// again what stays unacknowledged, and the room above stays for the rest.
inline constexpr size_t kClipQueueChunkBytes = size_t{4} << 20;
inline constexpr size_t kClipQueueBytes = size_t{8} << 20;

using ClipQueue = base::Channel<protocol::ClipMsg>;
using platform::PasteboardOpener;

// Encodes one message and sends it on the clip channel (6).
void send_clip_message(DataSink& sink, const protocol::ClipMsg& message);

// The receive paths' step for a clip-channel message: decode it and queue it
// for the worker; undecodable messages and a closed queue drop it. A message
// that a full queue cannot take is dropped too, except that a refused
// FilesBegin or FilesRequest is answered through `answer` with FilesCancel, the
// protocol's refusal of a file set, so neither side goes on with a transfer
// the worker never saw.
void route_clip_message(ClipQueue& queue, protocol::ByteView message, DataSink* answer = nullptr);

// The worker's thread body. Returns when `rx` is closed (and drained) or when
// the pasteboard cannot be had at the start. `base_dir` is the clipboard
// folder (clip_base_dir() in the app).
void clipboard_sync_loop(std::shared_ptr<ClipQueue> rx, std::shared_ptr<DataSink> sink,
                         std::shared_ptr<RelayQuota> quota, PasteboardOpener open_pasteboard,
                         std::filesystem::path base_dir);

// Starts the worker on a thread of its own ("clipboard", through `start`)
// with the desktop's general pasteboard and the app's clipboard folder; gives
// the sending end of its queue, or nothing when the thread could not be
// started. Closing the queue ends the thread.
std::shared_ptr<ClipQueue> start_clipboard_worker(std::shared_ptr<DataSink> sink, std::shared_ptr<RelayQuota> quota,
                                                  const platform::Desktop& desktop,
                                                  const ThreadStarter& start = start_detached_thread);

// Puts a received image on the pasteboard and gives the hash of the image read
// back from it (0 when the write failed). An image whose data is not exactly
// width * height * 4 bytes is not written.
uint64_t apply_received_image(platform::Pasteboard& pasteboard, uint32_t width, uint32_t height,
                              const protocol::Bytes& rgba);

// Unpacks a complete incoming archive into its set folder (or reuses the
// folder when the same set was unpacked before), puts the top-level items on
// the pasteboard as file URLs and deletes the archive. Gives
// hash_clip_file_list of the placed paths.
std::expected<uint64_t, std::string> apply_received_files(platform::Pasteboard& pasteboard,
                                                          const std::filesystem::path& base_dir, uint32_t gen,
                                                          std::optional<uint64_t> hash,
                                                          const std::filesystem::path& archive, bool archive_ok);

// The gen after `gen`: 1 follows 2147483647, so a gen is never 0.
inline uint32_t next_clip_gen(uint32_t gen) { return gen >= kClipMaxGen ? 1 : gen + 1; }

}  // namespace drovane::target
