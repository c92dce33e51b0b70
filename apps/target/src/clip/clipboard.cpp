/*
 * Keeps the local pasteboard and the agent's clipboard in step over the Clip channel.
 * route_clip_message decodes incoming messages into a ClipQueue, and one ClipboardWorker thread
 * drains that queue. On each pass the worker handles every queued message, pushes outgoing chunked
 * transfers forward, then polls the pasteboard's change count. Text travels in one message. Images
 * and file sets go through offer, request, begin, acknowledged chunks and end, each tagged with a
 * generation. Incoming file archives are written to a temporary file, then unpacked into a set
 * folder before the pasteboard is pointed at them. Remembered text and hashes keep the worker's
 * own writes from being sent back.
 */
#include "clip/clipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "clip/clip_hash.h"
#include "drovane/base/channel.h"
#include "drovane/base/fd_io.h"
#include "drovane/base/thread.h"
#include "drovane/base/utf8.h"
#include "drovane/filexfer/transfer.h"
#include "drovane/protocol/data_sink.h"
#include "log/app_log.h"

namespace drovane::target {

using protocol::Bytes;
using protocol::ClipMsg;
namespace clip = protocol::clip;

namespace {

constexpr const char* kTag = "clip";
constexpr unsigned kImageWindow = 128;
constexpr unsigned kFilesWindow = 48;
constexpr unsigned kResendAfter = 50;
// The checks below refuse when used + size >= this value, so a transfer that brings the total to
// exactly kRelayQuotaBytes is still allowed.
constexpr uint64_t kQuotaRefusedFrom = kRelayQuotaBytes + 1;  // 209,715,201
// The short wait applies while a transfer is active, so that windows and resends advance between
// messages. The idle wait sets how often the pasteboard is polled.
constexpr auto kBusyWait = std::chrono::milliseconds(8);
constexpr auto kIdleWait = std::chrono::milliseconds(400);

void log(std::string_view msg) { app_debug_log(kTag, msg); }

// The first 20 characters of a text, for log lines.
std::string preview(std::string_view s) {
  size_t chars = 0, i = 0;
  while (i < s.size()) {
    // Only lead bytes, which are not of the form 10xxxxxx, are counted. The loop stops at the 21st
    // lead byte, so the continuation bytes of the 20th character stay in the result.
    if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) {
      if (chars == 20) break;
      ++chars;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  out += ']';
  return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// This is a ceiling division: length 40000 with chunk 16384 gives 3 chunks, and length 0 gives 0.
uint32_t chunk_count(uint64_t length, size_t chunk) { return static_cast<uint32_t>((length + chunk - 1) / chunk); }

// The exact size chunk `index` of a transfer of `length` bytes must have.
size_t expected_chunk_size(uint64_t length, size_t chunk, uint32_t index) {
  // The caller has already checked index < chunk_count, so start < length. For length 40000, chunk
  // 16384 and index 2, the result is 40000 - 32768 = 7232.
  uint64_t start = static_cast<uint64_t>(index) * chunk;
  return static_cast<size_t>(std::min<uint64_t>(chunk, length - start));
}

// round is passed to the sender's fill_window and collect_resends, and it grows by one per advance
// call. quota_size is charged to a relayed path when the transfer completes.
struct OutgoingTransfer {
  uint32_t gen = 0;
  filexfer::TransferSender sender;
  uint64_t round = 0;
  uint64_t quota_size = 0;  // files: the plan's total
};

struct IncomingImage {
  uint32_t gen = 0, width = 0, height = 0, length = 0;
  filexfer::TransferReceiver rx;
  Bytes data;
  bool applied = false;
};

// fd stays -1 when the archive could not be opened. The transfer is still accepted, and the first
// drained chunk then cancels it.
struct IncomingFiles {
  uint32_t gen = 0;
  std::optional<uint64_t> hash;
  uint32_t length = 0;
  fs::path archive;
  int fd = -1;
  bool write_failed = false;
  filexfer::TransferReceiver rx;
  uint64_t counted_size = 0;  // what the offer announced
  // Only chunks stored as Kept add to this, so duplicate chunks are not counted twice.
  uint64_t received = 0;      // bytes of distinct chunks that actually arrived
  bool applied = false;
};

struct PendingImage {
  uint32_t gen = 0;
  platform::PasteboardImage image;
};

struct PendingFiles {
  uint32_t gen = 0;
  ClipFilePlan plan;
};

struct AgentFileOffer {
  uint32_t gen = 0;
  uint64_t total = 0;
  uint64_t hash = 0;
  bool acceptable = false;
};

class ClipboardWorker {
 public:
  ClipboardWorker(std::shared_ptr<platform::Pasteboard> pb, std::shared_ptr<DataSink> sink,
                  std::shared_ptr<RelayQuota> quota, fs::path base)
      : pb_(std::move(pb)), sink_(std::move(sink)), quota_(std::move(quota)), base_(std::move(base)) {}

  // Dropping the incoming transfer here deletes an unfinished archive and charges what already
  // arrived.
  ~ClipboardWorker() { drop_incoming_files(); }

  void start() {
    // Seeds the file hash with the selection present at start, so that poll_files does not offer
    // that same list.
    if (pb_->has_file_urls()) {
      if (auto paths = pb_->read_pasteboard_file_urls()) {
        last_files_hash_ = hash_clip_file_list(*paths);
        files_hash_set_ = true;
      }
    }
    // Old sets are pruned only when the base folder passes the ownership and mode check.
    if (auto ok = ensure_private_clip_dir(base_); ok) {
      prune_clip_sets(base_);
    } else {
      log(fmt::format("클립보드 폴더 사용 불가: {}", ok.error()));
    }
    // The count is taken last, so whatever the pasteboard holds at start is not seen as a change.
    last_count_ = pb_->pasteboard_change_count();
  }

  void run(ClipQueue& rx) {
    while (true) {
      // The worker counts as busy while anything goes out or an incoming transfer is not yet
      // applied.
      bool busy = out_image_ || out_files_ || (in_image_ && !in_image_->applied) || (in_files_ && !in_files_->applied);
      ClipMsg msg;
      auto status = rx.recv_until(std::chrono::steady_clock::now() + (busy ? kBusyWait : kIdleWait), msg);
      // A timeout falls through to advancing transfers and polling. Only a closed queue ends the
      // loop.
      if (status == base::RecvStatus::Closed) return;
      wrote_ = false;
      if (status == base::RecvStatus::Ok) {
        handle(msg);
        while (auto more = rx.try_recv()) handle(*more);
      }
      advance_outgoing();
      // After our own write the count was taken at the write (own_write).
      if (wrote_) continue;
      poll();
    }
  }

 private:
  void send(const ClipMsg& m) { send_clip_message(*sink_, m); }

  // One write of ours to the pasteboard. It moves the change count by one,
  // and that count is taken as seen at once: read later (at the end of the
  // round, say), it would swallow a copy the user made in between. When the
  // count moved by more, someone else changed the pasteboard around our
  // write; the next poll looks (and recognises our own contents by text or
  // hash if that is all it finds).
  template <typename Write>
  auto own_write(Write&& write) {
    int64_t before = pb_->pasteboard_change_count();
    auto result = write();
    int64_t after = pb_->pasteboard_change_count();
    // For example, with before 10: after 11 sets last_count_ to 11, so the write counts as seen;
    // after 13 keeps 10, so the next poll looks at the pasteboard.
    last_count_ = after == before + 1 ? after : before;
    wrote_ = true;
    return result;
  }

  uint32_t take_gen() {
    gen_ = next_clip_gen(gen_);
    return gen_;
  }

  // ---- messages from the agent ----

  void handle(ClipMsg& m) {
    // std::visit calls the overload of on() that matches the message alternative.
    std::visit([&](auto& v) { on(v); }, m);
  }

  void on(clip::Text& t) {
    // Identical text is not written again, which avoids a change count the poll would then have to
    // sort out.
    if (last_text_ && *last_text_ == t.text) {
      log(fmt::format("RECV Text \"{}\" == last_text → skip set", preview(t.text)));
      return;
    }
    bool ok = own_write([&] { return pb_->write_pasteboard_string(t.text); });
    log(fmt::format("RECV Text \"{}\" set_ok={}", preview(t.text), ok));
    if (ok) {
      // The text is remembered only after a successful write. Clearing the image flag lets an
      // earlier image be offered again once this text has replaced it.
      last_text_ = std::move(t.text);
      image_hash_set_ = false;
    }
  }

  void on(clip::ImageOffer& o) {
    log(fmt::format("RECV ImageOffer gen={} len={} (last_offered={})", o.gen, o.length, last_image_offered_));
    // Only offers newer than the last request and within kClipMaxImage get a request. An
    // unfinished incoming image of an older generation is dropped.
    if (o.gen > last_image_requested_ && o.length <= kClipMaxImage) {
      last_image_offered_ = o.gen;
      if (in_image_ && in_image_->gen < o.gen) in_image_.reset();
      send(clip::ImageRequest{o.gen});
      log(fmt::format("→ ImageRequest gen={}", o.gen));
      last_image_requested_ = o.gen;
    }
  }

  void on(clip::ImageBegin& b) {
    log(fmt::format("RECV ImageBegin gen={} len={}", b.gen, b.length));
    // A Begin counts only for the generation just requested. emplace replaces any earlier
    // receiver, so a repeated Begin restarts the transfer.
    if (b.gen != last_image_requested_ || b.length > kClipMaxImage) return;
    in_image_.emplace();
    in_image_->gen = b.gen;
    in_image_->width = b.width;
    in_image_->height = b.height;
    in_image_->length = b.length;
    in_image_->rx = filexfer::TransferReceiver(chunk_count(b.length, kClipImageChunk));
    in_image_->data.reserve(b.length);
  }

  void on(clip::ImageChunk& c) {
    if (!in_image_ || in_image_->gen != c.gen) return;
    auto& in = *in_image_;
    // Only chunks of the declared transfer, each exactly its size: the buffer
    // then ends up exactly the declared length.
    if (c.index >= in.rx.chunk_count || c.data.size() != expected_chunk_size(in.length, kClipImageChunk, c.index))
      return;
    // One without room waits unacknowledged; the agent sends it again.
    if (filexfer::store_received_chunk(in.rx, c.index, std::move(c.data)) == filexfer::ChunkStore::NoRoom) return;
    // The acknowledgement goes out only after the chunk has been stored.
    send(clip::ImageChunkAck{c.gen, c.index});
    for (auto& d : filexfer::drain_in_order_chunks(in.rx)) in.data.insert(in.data.end(), d.begin(), d.end());
    // The image is applied on the chunk that completes it. ImageEnd only covers the case where
    // that did not happen.
    if (in.rx.is_complete() && !in.applied) {
      apply_image();
      log(fmt::format("이미지 수신완료(chunk) gen={} → 클립보드 set", c.gen));
    }
  }

  void on(clip::ImageEnd& e) {
    if (in_image_ && in_image_->gen == e.gen && in_image_->rx.is_complete() && !in_image_->applied) apply_image();
  }

  void apply_image() {
    auto& in = *in_image_;
    in.applied = true;
    // The stored hash is that of the image read back from the pasteboard, so the next poll
    // recognises the worker's own write even if the platform alters it. A value of 0 means the
    // write or the read-back failed.
    last_image_hash_ = own_write([&] { return apply_received_image(*pb_, in.width, in.height, in.data); });
    image_hash_set_ = true;
    // Swapping with an empty Bytes frees the buffer, not just clears it.
    Bytes().swap(in.data);
  }

  void on(clip::ImageRequest& r) {
    log(fmt::format("RECV ImageRequest gen={} (image_gen={} has_pending={})", r.gen, gen_, pending_image_.has_value()));
    // The request is answered only for the generation currently pending. A request for an older
    // image gets no answer and no cancel.
    if (!pending_image_ || pending_image_->gen != r.gen || r.gen != gen_) return;
    const auto& img = pending_image_->image;
    // poll_image refuses images larger than kClipMaxImage, so the size fits this cast.
    auto length = static_cast<uint32_t>(img.rgba.size());
    send(clip::ImageBegin{r.gen, img.width, img.height, length});
    uint32_t count = chunk_count(length, kClipImageChunk);
    // There is no chunk source because every chunk is prepared up front.
    auto sender = filexfer::new_transfer_state(r.gen, nullptr, count);
    sender.window = kImageWindow;
    sender.resend_after = kResendAfter;
    sender.prepared_chunks.reserve(count);
    // Prepared chunks are taken from the back: store them in reverse so they
    // go out in index order.
    for (uint32_t i = count; i-- > 0;) {
      size_t start = static_cast<size_t>(i) * kClipImageChunk;
      size_t n = std::min(kClipImageChunk, img.rgba.size() - start);
      sender.prepared_chunks.push_back({i, Bytes(img.rgba.begin() + start, img.rgba.begin() + start + n)});
    }
    // quota_size is 0, so images are never charged to the relay quota.
    out_image_ = OutgoingTransfer{r.gen, std::move(sender), 0, 0};
    log(fmt::format("→ ImageBegin gen={} len={}", r.gen, length));
  }

  void on(clip::ImageChunkAck& a) {
    if (out_image_ && out_image_->gen == a.gen) out_image_->sender.acknowledge(a.index);
  }

  void on(clip::FilesOffer& o) {
    log(fmt::format("recv FilesOffer gen={} total={} hash={:016x}", o.gen, o.total, o.hash));
    // An older offer is ignored. One with the same or a newer generation replaces the current
    // offer.
    if (agent_offer_ && o.gen < agent_offer_->gen) return;
    agent_offer_ = AgentFileOffer{o.gen, o.total, o.hash, o.total <= kClipMaxFilesTotal};
  }

  void on(clip::FilesBegin& b) {
    bool offered = agent_offer_ && agent_offer_->gen == b.gen && agent_offer_->acceptable;
    // For example, an offer of 1000 bytes with b.length 5000 gives counted 1000 and checked 5000,
    // so the quota sees 5000.
    uint64_t counted = offered ? agent_offer_->total : b.length;
    // The archive that will really arrive is b.length bytes; an offer that
    // understates it must not slip a larger transfer past the quota.
    uint64_t checked = std::max<uint64_t>(counted, b.length);
    // The quota check runs before the generation checks, so any Begin over the quota is answered
    // with FilesCancel, even one without a matching offer.
    if (quota_->relayed && saturating_add(quota_->used(), checked) >= kQuotaRefusedFrom) {
      log(fmt::format("FilesBegin gen={}: 릴레이 전송 상한 → 거부 ({})", b.gen,
                      relay_quota_message(checked, quota_->used())));
      send(clip::FilesCancel{b.gen});
      return;
    }
    // An offer that was not acceptable still lets a matching Begin through, but without a hash, so
    // the set folder is keyed by generation.
    if (!agent_offer_ || agent_offer_->gen != b.gen || b.length > kClipMaxFilesTotal) return;
    // The previous incoming transfer is dropped: its archive is deleted and what it received is
    // charged.
    drop_incoming_files();
    in_files_.emplace();
    auto& in = *in_files_;
    in.gen = b.gen;
    in.hash = offered ? std::optional<uint64_t>(agent_offer_->hash) : std::nullopt;
    in.length = b.length;
    in.rx = filexfer::TransferReceiver(chunk_count(b.length, kClipArchiveChunk));
    in.counted_size = counted;
    fs::path dir = clip_incoming_dir(base_);
    in.archive = dir / clip_archive_name(b.gen);
    std::string failure;
    if (auto ok = ensure_private_clip_dir(base_); !ok) {
      failure = ok.error();
    } else if (auto ok2 = ensure_private_clip_dir(dir); !ok2) {
      failure = ok2.error();
    } else {
      // O_NOFOLLOW refuses a symbolic link as the last path component. O_TRUNC discards a leftover
      // archive of the same generation, and 0600 limits it to this user.
      in.fd = ::open(in.archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (in.fd < 0) failure = fmt::format("{}: {}", in.archive.string(), std::strerror(errno));
    }
    // Failure is only logged here, and in.fd stays -1. The first chunk written afterwards cancels
    // the transfer.
    if (!failure.empty()) log(fmt::format("FilesBegin: 임시 파일 생성 실패 {}", failure));
  }

  void on(clip::FilesChunk& c) {
    if (!in_files_ || in_files_->gen != c.gen) return;
    auto& in = *in_files_;
    if (c.index >= in.rx.chunk_count || c.data.size() != expected_chunk_size(in.length, kClipArchiveChunk, c.index))
      return;
    size_t size = c.data.size();
    // Chunks ahead of a missing one wait in memory only up to the receiver's
    // bound; one without room is not acknowledged, so the agent sends it again.
    auto stored = filexfer::store_received_chunk(in.rx, c.index, std::move(c.data));
    if (stored == filexfer::ChunkStore::NoRoom) return;
    if (stored == filexfer::ChunkStore::Kept) in.received += size;
    send(clip::FilesChunkAck{c.gen, c.index});
    if (in.applied) return;  // a repeat after completion only needs its ack
    for (auto& d : filexfer::drain_in_order_chunks(in.rx)) {
      // A failed write cancels the transfer on both sides and deletes the archive.
      if (in.fd < 0 || !base::write_all(in.fd, d)) {
        log("FilesChunk: 임시 파일 쓰기 실패 → 수신 취소");
        send(clip::FilesCancel{c.gen});
        drop_incoming_files();
        return;
      }
    }
    // The chunk_count > 0 test means an empty archive completes only through FilesEnd.
    if (in.rx.is_complete() && in.rx.chunk_count > 0) apply_files();
  }

  void on(clip::FilesEnd& e) {
    if (in_files_ && in_files_->gen == e.gen && in_files_->rx.is_complete() && !in_files_->applied) apply_files();
  }

  void apply_files() {
    auto& in = *in_files_;
    in.applied = true;
    // archive_ok only says the file was open. Earlier write failures have already dropped the
    // transfer.
    bool archive_ok = in.fd >= 0;
    if (in.fd >= 0) ::close(in.fd);
    in.fd = -1;
    auto result = own_write([&] { return apply_received_files(*pb_, base_, in.gen, in.hash, in.archive, archive_ok); });
    // FilesDone goes out only when unpacking and the pasteboard step succeeded.
    if (result) {
      last_files_hash_ = *result;
      files_hash_set_ = true;
      send(clip::FilesDone{in.gen});
    }
    // The larger of announced and received is charged. For example, an offer of 1000 bytes with
    // 5000 received charges 5000.
    if (quota_->relayed) quota_->add(std::max(in.counted_size, in.received));
    in.received = 0;
  }

  // Ends the incoming file transfer (replaced, cancelled or failed): its
  // archive goes, and on a relayed path what already came is counted.
  void drop_incoming_files() {
    if (!in_files_) return;
    auto& in = *in_files_;
    if (in.fd >= 0) ::close(in.fd);
    if (!in.applied) {
      std::error_code ec;
      fs::remove(in.archive, ec);
      // On a relayed path, a transfer that ends early is charged for what actually arrived.
      if (quota_->relayed && in.received > 0) quota_->add(in.received);
    }
    in_files_.reset();
  }

  void on(clip::FilesRequest& r) {
    log(fmt::format("recv FilesRequest gen={} has_pending={}", r.gen, pending_files_.has_value()));
    bool pending = pending_files_ && pending_files_->gen == r.gen;
    if (pending && quota_->relayed && saturating_add(quota_->used(), pending_files_->plan.total) >= kQuotaRefusedFrom) {
      log(fmt::format("FilesRequest gen={}: 릴레이 전송 상한 → 거부 ({})", r.gen,
                      relay_quota_message(pending_files_->plan.total, quota_->used())));
      pending = false;
    }
    Bytes list;
    uint64_t length = 0;
    if (pending) {
      const auto& plan = pending_files_->plan;
      list = protocol::encode_clip_file_list(plan.entries);
      length = list.size() + plan.total;
      // length includes the encoded list, so it can pass UINT32_MAX even when plan.total alone
      // does not.
      if (length > UINT32_MAX) pending = false;  // cannot be announced in a u32
    }
    if (!pending) {
      log(fmt::format("FilesRequest gen={}: 보류 없음 → FilesCancel 회신", r.gen));
      send(clip::FilesCancel{r.gen});
      return;
    }
    const auto& plan = pending_files_->plan;
    send(clip::FilesBegin{r.gen, static_cast<uint32_t>(length)});
    std::vector<uint64_t> sizes;
    // Sizes come from File entries only, which matches sources having one path per file entry.
    for (const auto& e : plan.entries)
      if (e.kind == protocol::ClipEntryKind::File) sizes.push_back(e.size);
    // plan is a const reference, so sources is copied. pending_files_ keeps the plan, and a
    // repeated request for the same generation can be served again.
    auto source = std::make_unique<ClipArchiveSource>(std::move(list), std::move(sizes), plan.sources);
    auto sender = filexfer::new_transfer_state(r.gen, std::move(source), chunk_count(length, kClipArchiveChunk));
    sender.window = kFilesWindow;
    sender.resend_after = kResendAfter;
    out_files_ = OutgoingTransfer{r.gen, std::move(sender), 0, plan.total};
  }

  void on(clip::FilesChunkAck& a) {
    if (out_files_ && out_files_->gen == a.gen) out_files_->sender.acknowledge(a.index);
  }

  void on(clip::FilesCancel& c) {
    // A cancel ends whichever direction has this generation, possibly both.
    if (out_files_ && out_files_->gen == c.gen) out_files_.reset();
    if (in_files_ && in_files_->gen == c.gen) drop_incoming_files();
  }

  void on(clip::FilesDone&) {}

  // ---- outgoing transfers ----

  void advance_outgoing() {
    advance(out_image_, false);
    advance(out_files_, true);
  }

  void advance(std::optional<OutgoingTransfer>& t, bool files) {
    if (!t) return;
    // Once every chunk is acknowledged, the End message goes out. A relayed file set is charged
    // here; cancelled outgoing sets are not.
    if (t->sender.is_complete()) {
      if (files)
        send(clip::FilesEnd{t->gen});
      else
        send(clip::ImageEnd{t->gen});
      if (files && quota_->relayed) quota_->add(t->quota_size);
      t.reset();
      return;
    }
    auto fresh = t->sender.fill_window(t->round);
    auto again = t->sender.collect_resends(t->round);
    // New chunks go out before resends, in the order the sender returned them.
    for (auto* list : {&fresh, &again}) {
      for (auto& c : *list) {
        if (files)
          send(clip::FilesChunk{t->gen, c.index, std::move(c.data)});
        else
          send(clip::ImageChunk{t->gen, c.index, std::move(c.data)});
      }
    }
    ++t->round;
  }

  // ---- local changes ----

  void poll() {
    int64_t count = pb_->pasteboard_change_count();
    // An unchanged count means nothing is read from the pasteboard.
    if (count == last_count_) return;
    bool has_files = pb_->has_file_urls();
    log(fmt::format("POLL 변경 seq {}→{} has_files={}", last_count_, count, has_files));
    // The count is taken before reading, so a change made during the reads shows up on the next
    // poll.
    last_count_ = count;
    // Files take precedence over an image, and an image over text. An empty image falls through to
    // text.
    if (has_files) {
      poll_files();
      return;
    }
    auto img = pb_->read_pasteboard_image();
    if (img && !img->rgba.empty()) {
      poll_image(std::move(*img));
      return;
    }
    auto text = pb_->read_pasteboard_string();
    if (!text) {
      log(fmt::format("POLL → get_text Err: {} (전송 안 함)", text.error()));
    } else if (text->empty()) {
      log("POLL → get_text 빈 문자열(전송 안 함)");
    } else if (text->size() > kClipMaxText) {
      log(fmt::format("POLL → Text \"{}\" len 초과 skip", preview(*text)));
    } else {
      log(fmt::format("POLL → SEND Text \"{}\" (len={})", preview(*text), text->size()));
      // The text is remembered so that the agent's echo of it is skipped in on(Text).
      last_text_ = *text;
      image_hash_set_ = false;
      send(clip::Text{std::move(*text)});
    }
  }

  void poll_files() {
    // A selection made while a set is going out is not offered, now or later.
    if (out_files_) return;
    auto paths = pb_->read_pasteboard_file_urls();
    if (!paths) return;
    log(fmt::format("detect: CF_HDROP {}개 {}", paths->size(), list_text(*paths)));
    uint64_t h = hash_clip_file_list(*paths);
    // The same list as last seen is not offered again, whether it came from start-up or from the
    // worker's own write.
    if (files_hash_set_ && h == last_files_hash_) return;
    // The hash is recorded before planning, so a list that fails to plan is not retried until the
    // selection changes.
    last_files_hash_ = h;
    files_hash_set_ = true;
    ClipFilePlan plan;
    bool failed = false;
    for (const auto& p : *paths) {
      fs::path path(p);
      // Relative paths, and paths without a file name such as "/", are skipped.
      if (!path.is_absolute() || !path.has_filename()) continue;
      std::string name = base::lossy_utf8(path.filename().string());
      // The first item that fails abandons the whole offer.
      if (!collect_clip_files(plan, path, name)) {
        failed = true;
        break;
      }
    }
    if (failed || plan.entries.empty()) {
      log("detect: plan_files 실패(상한초과/읽기실패)");
      return;
    }
    // A generation is taken only for a plan that will be offered.
    uint32_t gen = take_gen();
    uint64_t hash = clip_offer_hash(plan);
    log(fmt::format("detect: FilesOffer gen={} count={} total={} hash={:016x}", gen, plan.file_count(), plan.total,
                    hash));
    send(clip::FilesOffer{gen, plan.file_count(), plan.total, hash});
    // This replaces any earlier pending set, so a later request for the older generation gets
    // FilesCancel.
    pending_files_ = PendingFiles{gen, std::move(plan)};
  }

  void poll_image(platform::PasteboardImage img) {
    uint64_t h = hash_clip_image(img.width, img.height, img.rgba);
    // This matches the hash of the image the worker itself wrote and read back.
    if (image_hash_set_ && h == last_image_hash_) {
      log(fmt::format("POLL IMAGE len={} == last(에코) → skip", img.rgba.size()));
      return;
    }
    // An image that is too large, or one seen while another image is going out, is neither
    // recorded nor offered.
    if (img.rgba.size() > kClipMaxImage || out_image_) return;
    log(fmt::format("POLL → IMAGE len={} send", img.rgba.size()));
    image_hash_set_ = true;
    last_image_hash_ = h;
    uint32_t gen = take_gen();
    auto length = static_cast<uint32_t>(img.rgba.size());
    pending_image_ = PendingImage{gen, std::move(img)};
    send(clip::ImageOffer{gen, length});
  }

  std::shared_ptr<platform::Pasteboard> pb_;
  std::shared_ptr<DataSink> sink_;
  std::shared_ptr<RelayQuota> quota_;
  fs::path base_;

  // last_count_ is the change count already accounted for. poll and own_write are the only places
  // that set it.
  int64_t last_count_ = 0;
  bool wrote_ = false;
  std::optional<std::string> last_text_;
  bool image_hash_set_ = false;
  uint64_t last_image_hash_ = 0;
  bool files_hash_set_ = false;
  uint64_t last_files_hash_ = 0;
  // One generation counter is shared by image and file offers.
  uint32_t gen_ = 0;

  std::optional<PendingImage> pending_image_;
  std::optional<PendingFiles> pending_files_;
  std::optional<OutgoingTransfer> out_image_;
  std::optional<OutgoingTransfer> out_files_;
  std::optional<IncomingImage> in_image_;
  std::optional<IncomingFiles> in_files_;

  uint32_t last_image_requested_ = 0;
  uint32_t last_image_offered_ = 0;
  std::optional<AgentFileOffer> agent_offer_;
};

}  // namespace

void send_clip_message(DataSink& sink, const ClipMsg& message) {
  Bytes b = protocol::encode_clip_message(message);
  sink.send(protocol::ChannelId::Clip, b);
}

void route_clip_message(ClipQueue& queue, protocol::ByteView message, DataSink* answer) {
  auto m = protocol::decode_clip_message(message);
  if (!m) return;
  // Chunks and acks are held to the kClipQueueChunkBytes bound, all other messages to
  // kClipQueueBytes.
  const bool resent = std::holds_alternative<clip::ImageChunk>(*m) || std::holds_alternative<clip::FilesChunk>(*m) ||
                      std::holds_alternative<clip::ImageChunkAck>(*m) ||
                      std::holds_alternative<clip::FilesChunkAck>(*m);
  std::optional<uint32_t> files_gen;
  if (auto* b = std::get_if<clip::FilesBegin>(&*m)) files_gen = b->gen;
  if (auto* r = std::get_if<clip::FilesRequest>(&*m)) files_gen = r->gen;
  const auto status = queue.send_within(std::move(*m), message.size(), resent ? kClipQueueChunkBytes : kClipQueueBytes);
  // When a FilesBegin or FilesRequest is dropped because the queue is full, FilesCancel answers it
  // at once. Other dropped messages are lost silently, as is everything when answer is null.
  if (status == base::SendStatus::Full && files_gen && answer)
    send_clip_message(*answer, clip::FilesCancel{*files_gen});
}

void clipboard_sync_loop(std::shared_ptr<ClipQueue> rx, std::shared_ptr<DataSink> sink,
                         std::shared_ptr<RelayQuota> quota, PasteboardOpener open_pasteboard,
                         std::filesystem::path base_dir) {
  // However the worker ends (no pasteboard, the session's end, a throw), its
  // queue closes, so the receive paths drop clip messages at once instead of
  // queueing them, file chunks included, for the rest of the session.
  struct CloseOnExit {
    ClipQueue& q;
    ~CloseOnExit() { q.close(); }
  } close_on_exit{*rx};
  auto pb = open_pasteboard();
  // Both an error and an empty pointer end the worker, and the queue is closed on the way out.
  if (!pb || !*pb) {
    app_debug_log("main", fmt::format("클립보드 초기화 실패(공유 비활성): {}", pb ? "no pasteboard" : pb.error()));
    return;
  }
  ClipboardWorker worker(std::move(*pb), std::move(sink), std::move(quota), std::move(base_dir));
  worker.start();
  worker.run(*rx);
}

std::shared_ptr<ClipQueue> start_clipboard_worker(std::shared_ptr<DataSink> sink, std::shared_ptr<RelayQuota> quota,
                                                  const platform::Desktop& desktop, const ThreadStarter& start) {
  auto queue = std::make_shared<ClipQueue>();
  // The base folder is resolved on the worker thread, inside the lambda.
  bool ok = start("clipboard", [queue, sink, quota, open_pasteboard = desktop.open_pasteboard] {
    auto base = clip_base_dir();
    // Without its folder the worker still carries text and images; file sets
    // from the agent are then refused.
    if (!base) log(fmt::format("클립보드 폴더 사용 불가: {}", base.error()));
    clipboard_sync_loop(queue, sink, quota, open_pasteboard, base.value_or(fs::path()));
  });
  // A null queue tells the caller that no thread was started.
  if (!ok) return nullptr;
  return queue;
}

uint64_t apply_received_image(platform::Pasteboard& pasteboard, uint32_t width, uint32_t height, const Bytes& rgba) {
  uint64_t in_sig = hash_clip_image(width, height, rgba);
  uint64_t expect = 0;
  // Both multiplications are checked for overflow. For example, 100 x 50 expects 20000 bytes.
  bool sized = !__builtin_mul_overflow(static_cast<uint64_t>(width), static_cast<uint64_t>(height), &expect) &&
               !__builtin_mul_overflow(expect, uint64_t{4}, &expect);
  bool set_ok = false;
  uint64_t back_sig = 0;
  // Data of another length than width * height * 4 (or none) is not an image
  // that can be handed on; it is dropped.
  if (sized && expect == rgba.size() && !rgba.empty()) {
    platform::PasteboardImage img{width, height, rgba};
    set_ok = pasteboard.write_pasteboard_image(img);
    if (set_ok) {
      // The hash is of what the pasteboard holds after the write, read back.
      if (auto back = pasteboard.read_pasteboard_image())
        back_sig = hash_clip_image(back->width, back->height, back->rgba);
    }
  }
  log(fmt::format("apply_image w={} h={} data={} expect={} set_ok={} in_sig={:016x} back_sig={:016x}", width, height,
                  rgba.size(), sized ? fmt::to_string(expect) : std::string("overflow"), set_ok, in_sig, back_sig));
  return back_sig;
}

std::expected<uint64_t, std::string> apply_received_files(platform::Pasteboard& pasteboard, const fs::path& base_dir,
                                                          uint32_t gen, std::optional<uint64_t> hash,
                                                          const fs::path& archive, bool archive_ok) {
  // The offer hash names the set folder. Without one, the generation is used as the key.
  uint64_t key = hash ? *hash : gen;
  std::error_code ec;
  if (!archive_ok) {
    log("apply: 임시 아카이브 flush 실패");
    fs::remove(archive, ec);
    return std::unexpected("archive");
  }
  fs::path set_dir = clip_set_dir(base_dir, key);
  std::vector<std::string> tops;
  // A set already complete on disk, as shown by its marker, is reused without unpacking. The
  // marker is checked without following links.
  if (fs::exists(fs::symlink_status(clip_marker_path(set_dir)))) tops = clip_set_top_items(set_dir);
  // Unpacking happens when no marker exists or the set has no top-level items.
  if (tops.empty()) {
    auto unpacked = unpack_clip_archive(archive, set_dir);
    if (!unpacked) {
      fs::remove(archive, ec);
      log(fmt::format("apply: unpack 실패 hash={:016x}", key));
      return std::unexpected(unpacked.error());
    }
    tops = std::move(*unpacked);
  }
  std::vector<std::string> paths;
  for (const auto& t : tops) paths.push_back((set_dir / t).string());
  // The result of the pasteboard write is only logged. The list hash is returned either way.
  bool set_ok = pasteboard.write_pasteboard_file_urls(paths);
  fs::remove(archive, ec);
  log(fmt::format("apply: unpack {}개 hash={:016x} set_clipboard={} tops={}", tops.size(), key, set_ok,
                  list_text(tops)));
  // The hash is over the exact paths written, so poll_files recognises this write as the worker's
  // own.
  return hash_clip_file_list(paths);
}

}  // namespace drovane::target
