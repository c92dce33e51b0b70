#pragma once
// The file service: the agent's file browsing and transfers on channel 5. One
// thread per session handles requests one after the other; the road's receive
// path only decodes and queues.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "drovane/base/channel_fwd.h"
#include "drovane/platform/folder_shower.h"
#include "drovane/platform/fwd.h"
#include "drovane/protocol/file_msg.h"
#include "files/file_ops.h"
#include "files/relay_quota.h"
#include "session_parts/sinks_fwd.h"
#include "session_parts/thread_starter.h"

namespace drovane::target {

inline constexpr uint32_t kFileChunkSize = 16384;
inline constexpr unsigned kDownloadWindow = 48;
inline constexpr unsigned kDownloadResendAfter = 50;

// What may wait for the service, in bytes; a message counts its length on the
// wire (nothing it holds is longer) and its place in the queue. The agent can
// send faster than the disk takes, and a running download keeps the service
// from its requests, so the queue fills; the receive path never waits for room
// (input, control and chat share its stream), it refuses. Upload chunks are
// taken only up to the lower bound: they are resent when unacknowledged, and
// the room above stays for requests that wait for an answer.
inline constexpr size_t kFileQueueChunkBytes = size_t{4} << 20;
inline constexpr size_t kFileQueueBytes = size_t{6} << 20;
// Acknowledgements wait only for the next download round (or are discarded
// when a download starts); a refused one means a resent chunk.
inline constexpr size_t kFileAckQueueBytes = size_t{256} << 10;
// Each open upload holds a descriptor, a temporary file and a write buffer.
inline constexpr size_t kMaxOpenUploads = 32;

struct FileAck {
  uint32_t request_id = 0;
  uint32_t index = 0;
};

using FileRequestQueue = base::Channel<protocol::FileRequest>;
using FileAckQueue = base::Channel<FileAck>;

// The sending ends of the service's two queues, held by the road's receive
// path. When the last copy goes, both queues close and the service ends.
struct FileServiceHandle {
  std::shared_ptr<FileRequestQueue> requests;
  std::shared_ptr<FileAckQueue> acks;
  std::shared_ptr<void> closer;
  // Answers a request that a full queue could not take (none: dropped).
  std::shared_ptr<DataSink> refusals;
};

struct FileServiceQueues {
  FileServiceHandle handle;
  std::shared_ptr<FileRequestQueue> requests;
  std::shared_ptr<FileAckQueue> acks;
};
// `refusals` is the session's sink, for the answers of decode_file_request.
FileServiceQueues make_file_service_queues(std::shared_ptr<DataSink> refusals = nullptr);

// Decodes one message of the file channel (after the channel byte). A chunk
// acknowledgement goes on the acknowledgement queue so a running download can
// read it; everything else goes on the request queue. Never waits: what a
// full queue cannot take is refused. A refused request that the agent waits on
// is answered with ErrorText (the system's "try again" error) so the agent is
// not left waiting; refused upload chunks and acknowledgements get no answer,
// and the agent and the download send them again as they do after a loss.
// Malformed messages and messages for a service that is gone are dropped.
void decode_file_request(const FileServiceHandle& handle, std::span<const uint8_t> message);

// Every member has an initialiser, so callers may name only the ones they set
// (designated initialisers) without a missing-initialiser warning.
struct FileServiceOptions {
  // Shows a folder for OpenFolder (needed; the desktop's in the app).
  std::shared_ptr<platform::FolderShower> folder_shower{};
  // HOME and XDG_CONFIG_HOME for the user's standard folders (needed; the
  // desktop's in the app).
  EnvLookup env{};
  // The rename that Move tries first; rename(2) when empty.
  RenameFunction rename{};
  // How long one download round waits for acknowledgements.
  std::chrono::milliseconds ack_wait{40};
  // A download without progress for longer than this gives up.
  std::chrono::milliseconds download_timeout{60000};
};

void send_file_response(DataSink& sink, const protocol::FileResponse& response);
// Done on success, ErrorText with "io error: ..." on failure.
void send_file_result(DataSink& sink, uint32_t request_id, const FileResult<>& result);
void send_relay_quota_refusal(DataSink& sink, uint32_t request_id, uint64_t transfer_size, uint64_t used);
// What goes to the agent instead of an answer (as encoded) that the road
// cannot carry in one message of at most `limit` bytes: ErrorText for the
// same request with "io error: " around kAnswerTooLargeText, so no request is
// left unanswered. Nothing when the bytes hold no request id.
std::optional<std::vector<uint8_t>> oversized_answer_refusal(std::span<const uint8_t> answer, uint64_t limit);

// The service thread's body; returns once the request queue is closed and
// drained. However it ends (a throw included), both queues are closed.
void file_service_loop(std::shared_ptr<FileRequestQueue> requests, std::shared_ptr<FileAckQueue> acks,
                       std::shared_ptr<DataSink> sink, std::shared_ptr<RelayQuota> quota,
                       FileServiceOptions options = {});

// Starts the service on a thread of its own ("file-service", through
// `start`), showing folders and finding the user's folders through the
// desktop; nothing when the thread could not be started. Closing the handle's
// queues ends the thread.
std::optional<FileServiceHandle> start_file_service(std::shared_ptr<DataSink> sink, std::shared_ptr<RelayQuota> quota,
                                                    const platform::Desktop& desktop,
                                                    const ThreadStarter& start = start_detached_thread);

}  // namespace drovane::target
