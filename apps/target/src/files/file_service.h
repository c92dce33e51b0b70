#pragma once
// The file service: the agent's file browsing and transfers on channel 5. One
// thread per session handles requests one after the other; the road's receive
// path only decodes and queues.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "drovane/base/channel.h"
#include "drovane/platform/shell.h"
#include "drovane/protocol/file_msg.h"
#include "files/file_ops.h"
#include "files/relay_quota.h"
#include "session/sinks.h"

namespace drovane::target {

inline constexpr uint32_t kFileChunkSize = 16384;
inline constexpr unsigned kDownloadWindow = 48;
inline constexpr unsigned kDownloadResendAfter = 50;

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
};

struct FileServiceQueues {
  FileServiceHandle handle;
  std::shared_ptr<FileRequestQueue> requests;
  std::shared_ptr<FileAckQueue> acks;
};
FileServiceQueues make_file_service_queues();

// Decodes one message of the file channel (after the channel byte). A chunk
// acknowledgement goes on the acknowledgement queue so a running download can
// read it; everything else goes on the request queue. Malformed messages and
// messages for a service that is gone are dropped.
void decode_file_request(const FileServiceHandle& handle, std::span<const uint8_t> message);

struct FileServiceOptions {
  // Shows a folder for OpenFolder; the desktop's opener when empty.
  std::shared_ptr<platform::FolderShower> folder_shower;
  // HOME and XDG_CONFIG_HOME; the process environment when empty.
  EnvLookup env;
  // The rename that Move tries first; rename(2) when empty.
  RenameFunction rename;
  // How long one download round waits for acknowledgements.
  std::chrono::milliseconds ack_wait{40};
  // A download without progress for longer than this gives up.
  std::chrono::milliseconds download_timeout{60000};
};

void send_file_response(DataSink& sink, const protocol::FileResponse& response);
// Done on success, ErrorText with "io error: ..." on failure.
void send_file_result(DataSink& sink, uint32_t request_id, const FileResult<>& result);
void send_relay_quota_refusal(DataSink& sink, uint32_t request_id, uint64_t transfer_size, uint64_t used);

// The service thread's body; returns once the request queue is closed and drained.
void file_service_loop(std::shared_ptr<FileRequestQueue> requests, std::shared_ptr<FileAckQueue> acks,
                       std::shared_ptr<DataSink> sink, std::shared_ptr<RelayQuota> quota,
                       FileServiceOptions options = {});

// Starts the service on a detached thread of its own; nothing when the thread
// could not be started.
std::optional<FileServiceHandle> start_file_service(std::shared_ptr<DataSink> sink,
                                                    std::shared_ptr<RelayQuota> quota,
                                                    FileServiceOptions options = {});

}  // namespace drovane::target
