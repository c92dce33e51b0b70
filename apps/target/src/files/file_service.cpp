#include "files/file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "drovane/base/byte_order.h"
#include "drovane/base/channel.h"
#include "drovane/base/thread.h"
#include "drovane/filexfer/transfer.h"
#include "drovane/platform/desktop.h"
#include "drovane/protocol/data_sink.h"

namespace drovane::target {

using namespace protocol::file;
using protocol::FileMessage;

FileServiceQueues make_file_service_queues(std::shared_ptr<DataSink> refusals) {
  auto requests = std::make_shared<FileRequestQueue>();
  auto acks = std::make_shared<FileAckQueue>();
  // Closing on the last handle copy tells the service that no sender is left.
  std::shared_ptr<void> closer(nullptr, [requests, acks](void*) {
    requests->close();
    acks->close();
  });
  return FileServiceQueues{FileServiceHandle{requests, acks, closer, std::move(refusals)}, requests, acks};
}

namespace {
// Requests the agent waits on an answer for (Done, a result or ErrorText).
// The other tags are answers of the target app (ignored by the service) and
// upload chunks, whose acknowledgement is the answer.
bool awaits_answer(const protocol::FileBody& body) {
  return std::visit(
      [](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        return std::is_same_v<T, ListDir> || std::is_same_v<T, Download> || std::is_same_v<T, UploadBegin> ||
               std::is_same_v<T, TransferEnd> || std::is_same_v<T, ListRoots> || std::is_same_v<T, Delete> ||
               std::is_same_v<T, Rename> || std::is_same_v<T, MakeFolder> || std::is_same_v<T, Move> ||
               std::is_same_v<T, Copy> || std::is_same_v<T, UserFolder> || std::is_same_v<T, OpenFolder>;
      },
      body);
}
}  // namespace

void decode_file_request(const FileServiceHandle& handle, std::span<const uint8_t> message) {
  auto decoded = protocol::decode_file_message(message);
  if (!decoded) return;
  if (auto* ack = std::get_if<ChunkAck>(&decoded->body)) {
    if (handle.acks) (void)handle.acks->send_within(FileAck{decoded->request_id, ack->index}, 0, kFileAckQueueBytes);
    return;
  }
  if (!handle.requests) return;
  const uint32_t id = decoded->request_id;
  const bool chunk = std::holds_alternative<Chunk>(decoded->body);
  const bool answer = awaits_answer(decoded->body);
  const auto status =
      handle.requests->send_within(std::move(*decoded), message.size(), chunk ? kFileQueueChunkBytes : kFileQueueBytes);
  if (status == base::SendStatus::Full && answer && handle.refusals)
    send_file_response(*handle.refusals, {id, ErrorText{fmt_file_service_error(os_error(EAGAIN))}});
}

void send_file_response(DataSink& sink, const protocol::FileResponse& response) {
  auto bytes = protocol::encode_file_message(response);
  sink.send(protocol::ChannelId::File, bytes);
}

void send_file_result(DataSink& sink, uint32_t request_id, const FileResult<>& result) {
  if (result)
    send_file_response(sink, {request_id, Done{}});
  else
    send_file_response(sink, {request_id, ErrorText{fmt_file_service_error(result.error())}});
}

void send_relay_quota_refusal(DataSink& sink, uint32_t request_id, uint64_t transfer_size, uint64_t used) {
  send_file_response(
      sink,
      {request_id, ErrorText{fmt::format(fmt::runtime(kRelayCapText), relay_quota_message(transfer_size, used))}});
}

std::optional<std::vector<uint8_t>> oversized_answer_refusal(std::span<const uint8_t> answer, uint64_t limit) {
  constexpr std::size_t kHeader = 5;  // the tag byte and the request id
  if (answer.size() < kHeader) return std::nullopt;
  const uint32_t id = base::load_be<uint32_t>(answer.data() + 1);
  const std::string text = fmt::format(fmt::runtime(kAnswerTooLargeText), answer.size(), limit);
  return protocol::encode_file_message({id, ErrorText{fmt_file_service_error({text})}});
}

namespace {

// One upload in progress. The data goes to a temporary file beside the target,
// each chunk at the place its index gives; the target is replaced only when
// the whole announced size has arrived. Dropping an unfinished upload removes
// its temporary file, so the original stays as it was.
//
// The agent chooses the chunk size: chunk 0 gives it, and every chunk but the
// last has that size. Chunks that come before chunk 0 wait in memory, bounded
// in bytes for the whole service; how far a chunk may run ahead of the first
// missing one is bounded too, so a peer cannot make the bookkeeping grow.
class Upload {
 public:
  // Deferred: no room to keep it now; not acknowledged, so the agent sends it again.
  enum class ChunkOutcome { Stored, Duplicate, Deferred };

  static constexpr size_t kEarlyBytesLimit = 8u << 20;
  static constexpr uint32_t kMaxAhead = 4096;

  static FileResult<std::unique_ptr<Upload>> begin(const std::string& target, uint64_t size, size_t& early_bytes) {
    std::string trimmed = target;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto dir = parent_folder(trimmed);
    if (!dir) return std::unexpected(os_error(EISDIR));
    struct stat st {};
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));

    std::string base = trimmed.substr(trimmed.find_last_of('/') + 1);
    // Room for the prefix and suffix within the 255-byte name limit.
    if (base.size() > 200) base.resize(200);
    std::random_device rd;
    for (int attempt = 0;; ++attempt) {
      std::string temp = fmt::format("{}/.{}.drovane-upload-{:08x}", *dir == "/" ? "" : *dir, base, rd());
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST && attempt < 16) continue;
        return std::unexpected(os_error(errno));
      }
      // A replaced file keeps its permission bits.
      if (exists && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 0777);
      return std::unique_ptr<Upload>(new Upload(target, std::move(temp), fd, size, early_bytes));
    }
  }

  ~Upload() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
    early_bytes_ -= early_held_;
  }

  // Errors (a chunk that cannot belong to the file, a failed write) end the upload.
  FileResult<ChunkOutcome> put_chunk(uint32_t index, std::span<const uint8_t> data) {
    if (chunk_size_ == 0) {
      if (index != 0) return hold_early(index, data);
      // Chunk 0 sets the size of every chunk but the last.
      if (data.empty() || data.size() > size_) return refuse(index, data.size());
      chunk_size_ = data.size();
      if (auto r = place(0, data); !r) return r;
      auto early = std::move(early_);
      early_.clear();
      early_bytes_ -= early_held_;
      early_held_ = 0;
      for (auto& [i, d] : early)
        if (auto r = place(i, d); !r) return r;
      return ChunkOutcome::Stored;
    }
    return place(index, data);
  }

  FileResult<> finish() {
    if (auto r = flush(); !r) return r;
    if (received_ != size_)
      return std::unexpected(FileServiceError{fmt::format(fmt::runtime(kSizeMismatchText), received_, size_)});
    if (::fsync(fd_) != 0) return std::unexpected(os_error(errno));
    if (::close(fd_) != 0) {
      fd_ = -1;
      return std::unexpected(os_error(errno));
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(os_error(errno));
    committed_ = true;
    return {};
  }

  uint64_t received() const { return received_; }

 private:
  static constexpr size_t kBufferSize = 262144;

  Upload(std::string target, std::string temp, int fd, uint64_t size, size_t& early_bytes)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd), size_(size), early_bytes_(early_bytes) {
    buf_.reserve(kBufferSize);
  }

  static FileResult<ChunkOutcome> refuse(uint32_t index, size_t length) {
    return std::unexpected(FileServiceError{fmt::format(fmt::runtime(kBadChunkText), index, length)});
  }

  FileResult<ChunkOutcome> hold_early(uint32_t index, std::span<const uint8_t> data) {
    // Any chunk but the first is shorter than the whole file.
    if (data.empty() || data.size() >= size_) return refuse(index, data.size());
    if (early_.contains(index)) return ChunkOutcome::Duplicate;
    if (index >= kMaxAhead || early_bytes_ + data.size() > kEarlyBytesLimit) return ChunkOutcome::Deferred;
    early_.emplace(index, std::vector<uint8_t>(data.begin(), data.end()));
    early_held_ += data.size();
    early_bytes_ += data.size();
    return ChunkOutcome::Stored;
  }

  FileResult<ChunkOutcome> place(uint32_t index, std::span<const uint8_t> data) {
    uint64_t offset = uint64_t{index} * chunk_size_;
    // Indexes past the announced size, and chunks whose length does not fit
    // their place, cannot belong to this file.
    if (offset >= size_ || data.size() != std::min<uint64_t>(chunk_size_, size_ - offset))
      return refuse(index, data.size());
    if (index < prefix_ || beyond_.contains(index)) return ChunkOutcome::Duplicate;
    if (index - prefix_ >= kMaxAhead) return ChunkOutcome::Deferred;

    if (!buf_.empty() && (offset != buf_offset_ + buf_.size() || buf_.size() + data.size() > kBufferSize)) {
      if (auto r = flush(); !r) return std::unexpected(r.error());
    }
    if (buf_.empty()) buf_offset_ = offset;
    buf_.insert(buf_.end(), data.begin(), data.end());
    if (buf_.size() >= kBufferSize) {
      if (auto r = flush(); !r) return std::unexpected(r.error());
    }

    if (index == prefix_) {
      ++prefix_;
      while (!beyond_.empty() && *beyond_.begin() == prefix_) {
        beyond_.erase(beyond_.begin());
        ++prefix_;
      }
    } else {
      beyond_.insert(index);
    }
    received_ += data.size();
    return ChunkOutcome::Stored;
  }

  FileResult<> flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::pwrite(fd_, buf_.data() + off, buf_.size() - off, static_cast<off_t>(buf_offset_ + off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error(errno));
      off += static_cast<size_t>(n);
    }
    buf_.clear();
    return {};
  }

  std::string target_, temp_;
  int fd_;
  uint64_t size_;
  uint64_t received_ = 0;
  bool committed_ = false;
  uint64_t chunk_size_ = 0;  // 0 until chunk 0 came
  // Chunks that came before chunk 0, and their bytes; early_bytes_ is the
  // service-wide total.
  std::map<uint32_t, std::vector<uint8_t>> early_;
  size_t early_held_ = 0;
  size_t& early_bytes_;
  // Indexes below prefix_ all arrived; beyond_ holds the ones that came early.
  uint32_t prefix_ = 0;
  std::set<uint32_t> beyond_;
  uint64_t buf_offset_ = 0;
  std::vector<uint8_t> buf_;
};

class FileService {
 public:
  FileService(std::shared_ptr<FileAckQueue> acks, std::shared_ptr<DataSink> sink, std::shared_ptr<RelayQuota> quota,
              FileServiceOptions options)
      : acks_(std::move(acks)), sink_(std::move(sink)), quota_(std::move(quota)), opt_(std::move(options)) {
    if (!quota_) quota_ = std::make_shared<RelayQuota>(false);
  }

  void handle(FileMessage& m) {
    const uint32_t id = m.request_id;
    std::visit(
        [&](auto& body) {
          using T = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<T, ListDir>) {
            list(id, body.path);
          } else if constexpr (std::is_same_v<T, ListRoots>) {
            respond({id, Roots{{"/"}}});
          } else if constexpr (std::is_same_v<T, UserFolder>) {
            respond({id, UserFolderPath{body.kind, resolve_user_folder(body.kind, opt_.env)}});
          } else if constexpr (std::is_same_v<T, Download>) {
            download(id, body.path);
          } else if constexpr (std::is_same_v<T, UploadBegin>) {
            upload_begin(id, body.path, body.size);
          } else if constexpr (std::is_same_v<T, Chunk>) {
            upload_chunk(id, body);
          } else if constexpr (std::is_same_v<T, TransferEnd>) {
            upload_end(id);
          } else if constexpr (std::is_same_v<T, Delete>) {
            result(id, with_absolute(body.path, [&] { return delete_path(body.path); }));
          } else if constexpr (std::is_same_v<T, Rename>) {
            result(id, with_absolute(body.path, [&] { return rename_entry(body.path, body.new_name); }));
          } else if constexpr (std::is_same_v<T, MakeFolder>) {
            result(id, with_absolute(body.path, [&] { return make_folder(body.path); }));
          } else if constexpr (std::is_same_v<T, Move>) {
            result(id, with_absolute(body.from, body.to, [&] { return move_path(body.from, body.to, opt_.rename); }));
          } else if constexpr (std::is_same_v<T, Copy>) {
            result(id, with_absolute(body.from, body.to, [&] { return copy_path(body.from, body.to); }));
          } else if constexpr (std::is_same_v<T, OpenFolder>) {
            result(id, with_absolute(body.path, [&] { return open_folder(body.path); }));
          }
          // The other tags are answers of the target app: ignored.
        },
        m.body);
  }

 private:
  void respond(const FileMessage& m) { send_file_response(*sink_, m); }
  void result(uint32_t id, const FileResult<>& r) { send_file_result(*sink_, id, r); }
  void error(uint32_t id, const FileServiceError& e) { respond({id, ErrorText{fmt_file_service_error(e)}}); }
  void plain_error(uint32_t id, std::string text) { respond({id, ErrorText{std::move(text)}}); }

  template <typename F>
  FileResult<> with_absolute(const std::string& path, F&& f) {
    if (auto r = check_absolute(path); !r) return r;
    return f();
  }
  template <typename F>
  FileResult<> with_absolute(const std::string& a, const std::string& b, F&& f) {
    if (auto r = check_absolute(a); !r) return r;
    if (auto r = check_absolute(b); !r) return r;
    return f();
  }

  void list(uint32_t id, const std::string& path) {
    if (auto r = check_absolute(path); !r) return error(id, r.error());
    auto entries = list_dir(path);
    if (!entries) return error(id, entries.error());
    respond({id, DirListing{std::move(*entries)}});
  }

  FileResult<> open_folder(const std::string& path) {
    if (auto r = create_dir_all(path); !r) return r;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(FileServiceError{std::string(kNotFolderText)});
    if (auto r = opt_.folder_shower->show_folder(path); !r) return std::unexpected(os_error(r.error()));
    return {};
  }

  void download(uint32_t id, const std::string& path) {
    if (auto r = check_absolute(path); !r) return error(id, r.error());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return error(id, FileServiceError{std::string(kFolderDownloadText)});
    auto file = open_regular_file(path);
    if (!file) return error(id, file.error());
    auto reader = filexfer::new_file_reader(file->fd);  // owns the descriptor from here on
    const uint64_t size = file->size;
    if (quota_->refuses(size)) return send_relay_quota_refusal(*sink_, id, size, quota_->used());
    const uint64_t chunks = (size + kFileChunkSize - 1) / kFileChunkSize;
    if (chunks > UINT32_MAX) return error(id, os_error(EFBIG));

    respond({id, DownloadBegin{size}});
    auto sender = filexfer::new_transfer_state(
        id, std::make_unique<filexfer::FileChunkSource>(kFileChunkSize, size, std::move(reader)),
        static_cast<uint32_t>(chunks));
    sender.window = kDownloadWindow;
    sender.resend_after = kDownloadResendAfter;

    // Acknowledgements still queued belong to earlier transfers.
    while (acks_->try_recv()) {
    }

    using clock = std::chrono::steady_clock;
    uint32_t seen_acknowledged = 0;
    auto last_progress = clock::now();
    for (uint64_t round = 0;; ++round) {
      if (sender.is_complete()) {
        // Counted before the end is announced, so whoever sees the end also
        // sees the bytes counted.
        quota_->add(size);
        respond({id, TransferEnd{}});
        return;
      }
      if (sender.acknowledged != seen_acknowledged) {
        seen_acknowledged = sender.acknowledged;
        last_progress = clock::now();
      }
      if (clock::now() - last_progress > opt_.download_timeout) {
        plain_error(id, std::string(kDownloadTimeoutText));
        return;
      }
      for (auto& c : sender.fill_window(round)) respond({id, Chunk{c.index, std::move(c.data)}});
      for (auto& c : sender.collect_resends(round)) respond({id, Chunk{c.index, std::move(c.data)}});

      auto deadline = clock::now() + opt_.ack_wait;
      FileAck ack;
      base::RecvStatus status;
      while ((status = acks_->recv_until(deadline, ack)) == base::RecvStatus::Ok)
        if (ack.request_id == id) sender.acknowledge(ack.index);
      if (status == base::RecvStatus::Closed) {
        // Nobody can acknowledge any more (the session's receive path is gone):
        // sending on would only spin until the time-out.
        return;
      }
    }
  }

  void upload_begin(uint32_t id, const std::string& path, uint64_t size) {
    if (quota_->refuses(size)) return send_relay_quota_refusal(*sink_, id, size, quota_->used());
    if (auto r = check_absolute(path); !r) return error(id, r.error());
    // A begin under an open id replaces that upload and takes no more room.
    if (uploads_.size() >= kMaxOpenUploads && !uploads_.contains(id)) return error(id, os_error(EMFILE));
    if (auto parent = parent_folder(path)) {
      struct stat st {};
      if (::stat(parent->c_str(), &st) != 0) {
        if (auto r = create_dir_all(*parent); !r) return error(id, r.error());
      }
    }
    auto upload = Upload::begin(path, size, early_bytes_);
    if (!upload) return error(id, upload.error());
    // An earlier upload under the same id is abandoned (its temporary file goes).
    uploads_[id] = std::move(*upload);
  }

  void upload_chunk(uint32_t id, const Chunk& chunk) {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return;
    auto outcome = it->second->put_chunk(chunk.index, chunk.data);
    if (!outcome) {
      uploads_.erase(it);
      plain_error(id, fmt::format(fmt::runtime(kSaveFailedText), outcome.error().text));
      return;
    }
    if (*outcome != Upload::ChunkOutcome::Deferred) respond({id, ChunkAck{chunk.index}});
  }

  void upload_end(uint32_t id) {
    auto node = uploads_.extract(id);
    if (node.empty()) return;
    auto result = node.mapped()->finish();
    uint64_t received = node.mapped()->received();
    node = {};  // an unfinished temporary file is gone before the answer leaves
    if (!result) {
      plain_error(id, fmt::format(fmt::runtime(kSaveFailedText), result.error().text));
      return;
    }
    quota_->add(received);
    respond({id, Done{}});
  }

  std::shared_ptr<FileAckQueue> acks_;
  std::shared_ptr<DataSink> sink_;
  std::shared_ptr<RelayQuota> quota_;
  FileServiceOptions opt_;
  // Bytes of upload chunks waiting for their chunk 0, all uploads together.
  // Declared before the table, whose uploads give their share back when they go.
  size_t early_bytes_ = 0;
  std::map<uint32_t, std::unique_ptr<Upload>> uploads_;
};

}  // namespace

void file_service_loop(std::shared_ptr<FileRequestQueue> requests, std::shared_ptr<FileAckQueue> acks,
                       std::shared_ptr<DataSink> sink, std::shared_ptr<RelayQuota> quota, FileServiceOptions options) {
  // However the service ends (its queue closed, or a throw), the reader is
  // gone: the queues close, so the receive paths drop file messages at once
  // instead of queueing them for the rest of the session. Declared first, so
  // unfinished uploads (and their temporary files) are gone before.
  struct CloseOnExit {
    FileRequestQueue& requests;
    FileAckQueue& acks;
    ~CloseOnExit() {
      requests.close();
      acks.close();
    }
  } close_on_exit{*requests, *acks};
  FileService service(acks, std::move(sink), std::move(quota), std::move(options));
  while (auto request = requests->recv()) service.handle(*request);
}

std::optional<FileServiceHandle> start_file_service(std::shared_ptr<DataSink> sink, std::shared_ptr<RelayQuota> quota,
                                                    const platform::Desktop& desktop, const ThreadStarter& start) {
  FileServiceOptions options{.folder_shower = desktop.folder_shower, .env = desktop.environment};
  auto q = make_file_service_queues(sink);
  bool started = start("file-service", [requests = q.requests, acks = q.acks, sink = std::move(sink),
                                        quota = std::move(quota), options = std::move(options)]() mutable {
    file_service_loop(requests, acks, std::move(sink), std::move(quota), std::move(options));
  });
  if (!started) return std::nullopt;
  return std::move(q.handle);
}

}  // namespace drovane::target
