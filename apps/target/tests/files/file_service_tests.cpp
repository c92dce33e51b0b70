// The file service end to end: an agent in the test talks to the service
// thread through the decode entry and an in-memory DataSink, on a temporary
// tree with a temporary HOME.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drovane/base/channel.h"
#include "drovane/filexfer/transfer.h"
#include "drovane/platform/fake/desktop.h"
#include "drovane/protocol/data_sink.h"
#include "drovane/testing/bytes.h"
#include "drovane/testing/files.h"
#include "drovane/testing/live_heap.h"
#include "files/file_service.h"

namespace fs = std::filesystem;
using drovane::testing::pattern;
using namespace drovane::target;
using namespace drovane::protocol;
using namespace drovane::protocol::file;
using Bytes = std::vector<uint8_t>;
using drovane::testing::live_heap_bytes;
using std::chrono::milliseconds;

namespace {

constexpr uint64_t MiB = 1 << 20;

using drovane::testing::read_bytes;
using drovane::testing::read_text;
using drovane::testing::write_bytes;
using drovane::testing::write_text;

// The agent's end of the channel: every message the service sends, decoded.
// Chunks can be dropped on the way, seeded, to stand for a lossy road.
class AgentSink final : public DataSink {
 public:
  void send(drovane::protocol::ChannelId channel, std::span<const uint8_t> message) override {
    {
      // A held sink stands for a service that does not get on: it hangs in
      // its next answer until released.
      std::unique_lock lk(mu_);
      held_cv_.wait(lk, [&] { return !held_; });
    }
    EXPECT_EQ(drovane::protocol::channel_byte(channel), kFileChannel);
    auto m = decode_file_message(message);
    ASSERT_TRUE(m) << "the service sent a message it cannot decode itself";
    if (std::holds_alternative<Chunk>(m->body)) {
      std::lock_guard lk(mu_);
      if (drop_rate_ > 0 && std::bernoulli_distribution(drop_rate_)(rng_)) return;
    }
    inbox.send(std::move(*m));
  }
  void drop_chunks(double rate, uint32_t seed) {
    std::lock_guard lk(mu_);
    drop_rate_ = rate;
    rng_.seed(seed);
  }
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    held_cv_.notify_all();
  }

  drovane::base::Channel<FileMessage> inbox;

 private:
  std::mutex mu_;
  std::condition_variable held_cv_;
  bool held_ = false;
  double drop_rate_ = 0;
  std::mt19937 rng_;
};

class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = drovane::testing::make_temp_folder("drovane-files");
    home = root / "home";
    fs::create_directories(home);
    env["HOME"] = home.string();
  }

  void TearDown() override {
    sink->release();
    stop();
    fs::remove_all(root);
  }

  // Starts the service; tests adjust `options`/`quota` before the first request.
  void start() {
    if (service.joinable()) return;
    options.folder_shower = shower;
    options.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto q = make_file_service_queues(sink);
    handle = q.handle;
    // The thread holds only the receiving ends, so dropping `handle` ends it.
    service = std::thread(
        [requests = q.requests, acks = q.acks, this] { file_service_loop(requests, acks, sink, quota, options); });
  }

  void stop() {
    handle = {};  // the last sender goes: the service ends
    if (service.joinable()) service.join();
  }

  void send(const FileMessage& m) {
    start();
    decode_file_request(handle, encode_file_message(m));
  }

  FileMessage next(milliseconds wait = milliseconds(20000)) {
    FileMessage m;
    auto status = sink->inbox.recv_for(wait, m);
    EXPECT_EQ(status, drovane::base::RecvStatus::Ok) << "no answer from the file service";
    return m;
  }

  template <typename T>
  T expect(uint32_t id) {
    auto m = next();
    EXPECT_EQ(m.request_id, id);
    auto* body = std::get_if<T>(&m.body);
    if (!body) {
      ADD_FAILURE() << "unexpected tag " << int(m.tag())
                    << (std::holds_alternative<ErrorText>(m.body) ? " " + std::get<ErrorText>(m.body).text : "");
      return T{};
    }
    return *body;
  }

  std::string error_of(const FileMessage& request) {
    send(request);
    return expect<ErrorText>(request.request_id).text;
  }

  void expect_done(const FileMessage& request) {
    send(request);
    expect<Done>(request.request_id);
  }

  // No message is waiting: a later request's answer comes first.
  void expect_silence_then_roots() {
    send({999, ListRoots{}});
    auto m = next();
    EXPECT_EQ(m.request_id, 999u);
    EXPECT_TRUE(std::holds_alternative<Roots>(m.body));
  }

  // Downloads like the agent: acknowledge each chunk, assemble in order.
  Bytes download(const fs::path& path, uint32_t id = 7) {
    send({id, Download{path.string()}});
    auto begin = expect<DownloadBegin>(id);
    uint32_t count = static_cast<uint32_t>((begin.size + kFileChunkSize - 1) / kFileChunkSize);
    drovane::filexfer::TransferReceiver receiver(count);
    Bytes out;
    while (true) {
      auto m = next();
      EXPECT_EQ(m.request_id, id);
      if (std::holds_alternative<TransferEnd>(m.body)) break;
      auto* chunk = std::get_if<Chunk>(&m.body);
      if (!chunk) {
        ADD_FAILURE() << "unexpected tag " << int(m.tag());
        break;
      }
      drovane::filexfer::store_received_chunk(receiver, chunk->index, chunk->data);
      send({id, ChunkAck{chunk->index}});
      for (auto& d : drovane::filexfer::drain_in_order_chunks(receiver)) out.insert(out.end(), d.begin(), d.end());
    }
    EXPECT_TRUE(receiver.is_complete());
    EXPECT_EQ(out.size(), begin.size);
    return out;
  }

  // Uploads like an agent that resends what stays unacknowledged; chunks can
  // be lost, repeated and reordered on the way. Returns the final answer.
  FileMessage upload(const fs::path& path, const Bytes& data, uint32_t id = 9, double loss = 0,
                     uint64_t announced = UINT64_MAX, size_t chunk = kFileChunkSize) {
    uint64_t size = announced == UINT64_MAX ? data.size() : announced;
    send({id, UploadBegin{path.string(), size}});
    uint32_t count = static_cast<uint32_t>((data.size() + chunk - 1) / chunk);
    auto sender = drovane::filexfer::new_transfer_state(id, nullptr, count);
    for (uint32_t i = count; i-- > 0;) {
      size_t off = size_t(i) * chunk, n = std::min<size_t>(chunk, data.size() - off);
      sender.prepared_chunks.push_back({i, Bytes(data.begin() + off, data.begin() + off + n)});
    }
    sender.window = 48;
    sender.resend_after = 3;
    std::mt19937 rng(id);
    std::bernoulli_distribution lose(loss), repeat(0.05), swap(0.2);
    // Gives up once nothing has been acknowledged for a while.
    uint64_t last_progress = 0;
    for (uint64_t round = 0; !sender.is_complete() && round < last_progress + 300; ++round) {
      auto batch = sender.fill_window(round);
      for (auto& c : sender.collect_resends(round)) batch.push_back(std::move(c));
      for (size_t i = 1; i < batch.size(); ++i)
        if (swap(rng)) std::swap(batch[i - 1], batch[i]);
      for (auto& c : batch) {
        if (lose(rng)) continue;
        send({id, Chunk{c.index, c.data}});
        if (repeat(rng)) send({id, Chunk{c.index, c.data}});
      }
      FileMessage m;
      while (sink->inbox.recv_for(milliseconds(batch.empty() ? 20 : 2), m) == drovane::base::RecvStatus::Ok) {
        if (auto* ack = std::get_if<ChunkAck>(&m.body)) {
          sender.acknowledge(ack->index);
          last_progress = round;
        } else {
          return m;  // an error ends the upload early
        }
      }
    }
    EXPECT_TRUE(sender.is_complete());
    send({id, TransferEnd{}});
    while (true) {
      auto m = next();
      if (!std::holds_alternative<ChunkAck>(m.body)) return m;  // late acks of repeats
    }
  }

  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root, home;
  std::map<std::string, std::string> env;
  std::shared_ptr<AgentSink> sink = std::make_shared<AgentSink>();
  std::shared_ptr<RelayQuota> quota = std::make_shared<RelayQuota>(false);
  std::shared_ptr<drovane::platform::fake::FakeFolderShower> shower =
      std::make_shared<drovane::platform::fake::FakeFolderShower>();
  FileServiceOptions options{.ack_wait = milliseconds(5)};
  FileServiceHandle handle;
  std::thread service;
};

}  // namespace

TEST_F(FileServiceTest, ListingOrderAndEntryFields) {
  fs::path d = root / "tree";
  fs::create_directories(d / "a");
  fs::create_directories(d / "Ördner");
  write_text(d / "b", "bb");
  write_text(d / "A", "");
  write_bytes(d / "문서.txt", Bytes(5000, 1));
  fs::create_symlink(d / "a", d / "link-to-folder");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  write_text(d / "bad\xFFname", "x");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "b").c_str(), times, 0), 0);

  send({1, ListDir{d.string()}});
  auto listing = expect<DirListing>(1);
  std::vector<std::string> names;
  for (auto& e : listing.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "Ördner", "A", "b", "bad\xEF\xBF\xBDname", "link-to-folder", "pipe",
                                             "문서.txt"}));
  auto find = [&](const std::string& n) {
    return *std::find_if(listing.entries.begin(), listing.entries.end(), [&](auto& e) { return e.name == n; });
  };
  EXPECT_TRUE(find("a").folder);
  EXPECT_EQ(find("a").size, 0u);
  EXPECT_EQ(find("b").size, 2u);
  EXPECT_EQ(find("b").modified, 1700000000u);
  EXPECT_EQ(find("문서.txt").size, 5000u);
  // A link is listed as a file with the link's own size.
  EXPECT_FALSE(find("link-to-folder").folder);
  EXPECT_EQ(find("link-to-folder").size, (d / "a").string().size());
}

TEST_F(FileServiceTest, ListingErrors) {
  EXPECT_EQ(error_of({2, ListDir{"Users"}}), "io error: 절대 경로가 아님: Users");
  EXPECT_EQ(error_of({3, ListDir{(root / "missing").string()}}), "io error: No such file or directory (os error 2)");
  write_text(root / "f", "x");
  EXPECT_EQ(error_of({4, ListDir{(root / "f").string()}}), "io error: Not a directory (os error 20)");
}

TEST_F(FileServiceTest, RootsAndIgnoredTags) {
  send({1, ListRoots{}});
  EXPECT_EQ(expect<Roots>(1).roots, std::vector<std::string>{"/"});
  // Answers sent by the agent are dropped without a reply, and so are chunks
  // and ends for an upload that does not exist.
  send({2, Done{}});
  send({3, ErrorText{"x"}});
  send({4, DirListing{}});
  send({5, DownloadBegin{3}});
  send({6, Roots{{"/"}}});
  send({7, UserFolderPath{1, "/"}});
  send({8, Chunk{0, Bytes{1}}});
  send({8, TransferEnd{}});
  start();
  decode_file_request(handle, Bytes{20, 0, 0, 0, 1});     // malformed: unknown tag
  decode_file_request(handle, Bytes{17, 0, 0, 0, 1, 7});  // malformed: kind 7
  expect_silence_then_roots();
}

TEST_F(FileServiceTest, UserFolders) {
  auto ask = [&](uint8_t kind) {
    send({10u + kind, UserFolder{kind}});
    auto answer = expect<UserFolderPath>(10u + kind);
    EXPECT_EQ(answer.kind, kind);
    return answer.path;
  };
  fs::create_directories(home / "Movies");
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "내 사진");
  fs::create_directories(home / ".config");
  write_text(home / ".config/user-dirs.dirs",
             "XDG_PICTURES_DIR=\"$HOME/내 사진\"\nXDG_DOCUMENTS_DIR=\"$HOME/nowhere\"\nXDG_DESKTOP_DIR=\"$HOME\"\n");

  EXPECT_EQ(ask(0), home.string());
  EXPECT_EQ(ask(4), (home / "내 사진").string());    // configured
  EXPECT_EQ(ask(2), (home / "Documents").string());  // configured folder missing: default name
  EXPECT_EQ(ask(1), home.string());                  // configured as home itself, no Desktop: home
  EXPECT_EQ(ask(6), (home / "Movies").string());     // no Videos: Movies
  fs::create_directories(home / "Videos");
  EXPECT_EQ(ask(6), (home / "Videos").string());
  EXPECT_EQ(ask(5), home.string());  // neither configured nor present

  // XDG_CONFIG_HOME wins when absolute; a relative one is ignored.
  fs::create_directories(root / "cfg");
  fs::create_directories(root / "music");
  write_text(root / "cfg/user-dirs.dirs", "XDG_MUSIC_DIR=\"" + (root / "music").string() + "/\"\n");
  env["XDG_CONFIG_HOME"] = (root / "cfg").string();
  EXPECT_EQ(ask(5), (root / "music").string());
  env["XDG_CONFIG_HOME"] = "cfg";
  EXPECT_EQ(ask(5), home.string());

  env.erase("HOME");
  EXPECT_EQ(ask(3), "");
  env["HOME"] = "";
  EXPECT_EQ(ask(0), "");
}

TEST_F(FileServiceTest, DownloadsAreByteIdentical) {
  fs::create_directories(root / "다운로드");
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"empty", 0}, {"one byte", 1}, {"one chunk", 16384}, {"40000", 40000}, {"큰 파일.bin", 3 * MiB + 17}};
  uint32_t id = 100;
  for (auto& c : cases) {
    fs::path p = root / "다운로드" / c.name;
    Bytes content = pattern(c.size, id);
    write_bytes(p, content);
    EXPECT_EQ(download(p, id++), content) << c.name;
  }
}

TEST_F(FileServiceTest, EmptyFileAnswersBeginThenEndAtOnce) {
  write_text(root / "empty", "");
  send({5, Download{(root / "empty").string()}});
  EXPECT_EQ(expect<DownloadBegin>(5).size, 0u);
  expect<TransferEnd>(5);
}

TEST_F(FileServiceTest, DownloadOverALossyRoadWithTheServiceTimings) {
  // The real round length (40 ms) and resend rounds; 10% of chunks never arrive.
  options.ack_wait = milliseconds(40);
  sink->drop_chunks(0.10, 1234);
  Bytes content = pattern(MiB + 5, 3);
  write_bytes(root / "lossy", content);
  EXPECT_EQ(download(root / "lossy"), content);
}

TEST_F(FileServiceTest, DownloadRefusals) {
  fs::create_directories(root / "folder");
  EXPECT_EQ(error_of({1, Download{(root / "folder").string()}}), "io error: 폴더는 다운로드할 수 없습니다");
  EXPECT_EQ(error_of({2, Download{"rel/file"}}), "io error: 절대 경로가 아님: rel/file");
  EXPECT_EQ(error_of({3, Download{(root / "none").string()}}), "io error: No such file or directory (os error 2)");
  // A FIFO with no writer would block a plain open or read for ever.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of({4, Download{(root / "fifo").string()}}), "io error: 일반 파일이 아닙니다");
  EXPECT_EQ(error_of({5, Download{"/dev/zero"}}), "io error: 일반 파일이 아닙니다");
}

TEST_F(FileServiceTest, DownloadWithoutProgressTimesOut) {
  options.download_timeout = milliseconds(300);
  write_bytes(root / "f", pattern(100000, 1));
  send({6, Download{(root / "f").string()}});
  EXPECT_EQ(expect<DownloadBegin>(6).size, 100000u);
  // Never acknowledge: chunks (first sends and resends) and then the time-out.
  while (true) {
    auto m = next();
    if (std::holds_alternative<Chunk>(m.body)) continue;
    ASSERT_TRUE(std::holds_alternative<ErrorText>(m.body));
    EXPECT_EQ(std::get<ErrorText>(m.body).text, "download timeout");
    break;
  }
  expect_silence_then_roots();  // the service goes on
}

TEST_F(FileServiceTest, StaleAcknowledgementsAreDiscardedAtTheNextDownload) {
  write_bytes(root / "f", pattern(3 * 16384, 1));
  start();
  // Acknowledgements that arrive while no download runs, for the id the next
  // download will use; had they counted, the download would end before any
  // chunk was acknowledged for real.
  for (uint32_t i = 0; i < 3; ++i) decode_file_request(handle, encode_file_message({8, ChunkAck{i}}));
  send({8, Download{(root / "f").string()}});
  expect<DownloadBegin>(8);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(expect<Chunk>(8).index, uint32_t(i));
  // Acknowledge only two: no end yet.
  send({8, ChunkAck{0}});
  send({8, ChunkAck{1}});
  send({8, ChunkAck{77}});  // unknown index: no effect
  send({9, ChunkAck{2}});   // another transfer's: ignored
  FileMessage m;
  EXPECT_EQ(sink->inbox.recv_for(milliseconds(200), m), drovane::base::RecvStatus::Timeout);
  send({8, ChunkAck{2}});
  expect<TransferEnd>(8);
}

TEST_F(FileServiceTest, UploadsAreByteIdenticalDespiteLossRepeatsAndReordering) {
  struct Case {
    const char* name;
    size_t size;
    double loss;
  } cases[] = {
      {"empty", 0, 0}, {"small.txt", 100, 0}, {"exact", 2 * 16384, 0.1}, {"새 폴더/깊은/업로드.bin", 2 * MiB + 3, 0.1}};
  uint32_t id = 200;
  for (auto& c : cases) {
    fs::path p = root / c.name;
    Bytes content = pattern(c.size, id);
    auto answer = upload(p, content, id, c.loss);
    EXPECT_EQ(answer.request_id, id);
    EXPECT_TRUE(std::holds_alternative<Done>(answer.body)) << c.name;
    EXPECT_EQ(read_bytes(p), content) << c.name;
    ++id;
  }
  // Nothing but the uploaded files is left behind.
  EXPECT_EQ(names_in(root / "새 폴더/깊은"), std::vector<std::string>{"업로드.bin"});
}

TEST_F(FileServiceTest, UploadReplacesTheTargetOnlyWhenComplete) {
  fs::path target = root / "report.txt";
  write_text(target, "original");
  ::chmod(target.c_str(), 0640);

  // Announced 40000 bytes, only the first two full chunks sent: the original stays.
  auto short_answer = upload(target, pattern(2 * 16384, 1), 30, 0, 40000);
  ASSERT_TRUE(std::holds_alternative<ErrorText>(short_answer.body));
  EXPECT_EQ(std::get<ErrorText>(short_answer.body).text,
            "저장 실패: 크기가 맞지 않습니다 (받은 크기 32768 / 알린 크기 40000)");
  EXPECT_EQ(read_text(target), "original");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"home", "report.txt"}));

  // While the upload runs the original is still there; the end swaps it.
  Bytes content = pattern(30000, 2);
  send({31, UploadBegin{target.string(), content.size()}});
  send({31, Chunk{1, Bytes(content.begin() + 16384, content.end())}});
  EXPECT_EQ(expect<ChunkAck>(31).index, 1u);
  send({31, Chunk{1, Bytes(content.size() - 16384, 0xEE)}});  // repeat: acknowledged, ignored
  EXPECT_EQ(expect<ChunkAck>(31).index, 1u);
  send({31, Chunk{0, Bytes(content.begin(), content.begin() + 16384)}});
  EXPECT_EQ(expect<ChunkAck>(31).index, 0u);
  EXPECT_EQ(read_text(target), "original");
  send({31, TransferEnd{}});
  expect<Done>(31);
  EXPECT_EQ(read_bytes(target), content);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FileServiceTest, UploadsInTheAgentsChunkSizeAreByteIdentical) {
  // The agent picks the chunk size; chunk 0 tells it. Loss, repeats and
  // reordering can bring later chunks before chunk 0.
  struct Case {
    size_t chunk;
    size_t size;
    double loss;
  } cases[] = {
      {8192, 1 * MiB, 0.1}, {8192, 300000, 0.1},        {65536, 2 * MiB + 5, 0.1},    {65536, 65536, 0},
      {65536, 1000, 0},     {1000, 25 * 1000 + 1, 0.1}, {16384 * 3 + 7, 500000, 0.1},
  };
  uint32_t id = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << " size " << c.size);
    fs::path p = root / fmt::format("up-{}", id);
    Bytes content = pattern(c.size, id);
    auto answer = upload(p, content, id, c.loss, UINT64_MAX, c.chunk);
    EXPECT_EQ(answer.request_id, id);
    ASSERT_TRUE(std::holds_alternative<Done>(answer.body))
        << (std::holds_alternative<ErrorText>(answer.body) ? std::get<ErrorText>(answer.body).text : "");
    EXPECT_EQ(read_bytes(p), content);
    ++id;
  }
  EXPECT_EQ(names_in(root).size(), std::size(cases) + 1);  // no temporary file left
}

TEST_F(FileServiceTest, ChunksWaitingForChunkZeroAreBoundedInBytes) {
  // An agent that holds back chunk 0 and sends 12 MiB after it: what waits in
  // memory stops at 8 MiB (128 chunks of 64 KiB); the rest is not
  // acknowledged, so an agent sends it again. Once chunk 0 comes, all lands.
  constexpr size_t kChunk = 65536;
  constexpr uint32_t kCount = 193;
  Bytes content = pattern(kChunk * kCount, 77);
  auto piece = [&](uint32_t i) {
    return Bytes(content.begin() + size_t(i) * kChunk, content.begin() + size_t(i + 1) * kChunk);
  };
  fs::path target = root / "held";
  send({60, UploadBegin{target.string(), content.size()}});
  std::set<uint32_t> acked;
  // In batches that fit the request queue, each followed by a request that is
  // answered once every chunk before it was handled.
  for (uint32_t first = 1; first < kCount; first += 32) {
    for (uint32_t i = first; i < std::min(first + 32, kCount); ++i) send({60, Chunk{i, piece(i)}});
    send({999, ListRoots{}});
    while (true) {
      auto m = next();
      if (std::holds_alternative<Roots>(m.body)) break;
      auto* ack = std::get_if<ChunkAck>(&m.body);
      ASSERT_NE(ack, nullptr) << "unexpected tag " << int(m.tag());
      acked.insert(ack->index);
    }
  }
  ASSERT_EQ(acked.size(), 128u);
  EXPECT_EQ(*acked.begin(), 1u);
  EXPECT_EQ(*acked.rbegin(), 128u);

  send({60, Chunk{0, piece(0)}});
  EXPECT_EQ(expect<ChunkAck>(60).index, 0u);
  for (uint32_t i = 129; i < kCount; ++i) {
    send({60, Chunk{i, piece(i)}});
    EXPECT_EQ(expect<ChunkAck>(60).index, i);
  }
  send({60, TransferEnd{}});
  expect<Done>(60);
  EXPECT_EQ(read_bytes(target), content);
}

TEST_F(FileServiceTest, UploadThroughAFullQueueCompletesByteForByte) {
  // The service stands still (it hangs in its first answer, as behind a
  // stalled disk) while an agent with 8 MiB in flight sends and keeps
  // resending what stays unacknowledged. What waits for the service stays
  // bounded; once the service moves again, the resends fill every gap.
  constexpr size_t kChunk = 65536;
  constexpr uint32_t kCount = 256;  // 16 MiB
  const Bytes content = pattern(kChunk * kCount, 91);
  const fs::path target = root / "through-a-full-queue";
  sink->hold();
  send({80, UploadBegin{target.string(), content.size()}});

  auto sender = drovane::filexfer::new_transfer_state(80, nullptr, kCount);
  for (uint32_t i = kCount; i-- > 0;)
    sender.prepared_chunks.push_back({i, Bytes(content.begin() + i * kChunk, content.begin() + (i + 1) * kChunk)});
  sender.window = 128;
  sender.resend_after = 20;
  // Sends one round; gives the number of chunks sent again.
  auto round_of = [&](uint64_t round, std::vector<drovane::filexfer::IndexedChunk> batch) {
    auto resends = sender.collect_resends(round);
    const size_t again = resends.size();
    for (auto& c : resends) batch.push_back(std::move(c));
    for (auto& c : batch) send({80, Chunk{c.index, std::move(c.data)}});
    return again;
  };

  auto first = sender.fill_window(0);  // the agent's own copies of its window are not the service's
  const size_t before = live_heap_bytes();
  size_t most = 0, resent = round_of(0, std::move(first));
  uint64_t round = 1;
  for (; resent < 3 * sender.window; ++round) {
    resent += round_of(round, sender.fill_window(round));
    std::this_thread::sleep_for(milliseconds(2));
    most = std::max(most, live_heap_bytes());
  }
  EXPECT_LT(most, before + 10 * MiB);

  sink->release();
  uint64_t last_progress = round;
  for (; !sender.is_complete() && round < last_progress + 2000; ++round) {
    round_of(round, sender.fill_window(round));
    FileMessage m;
    while (sink->inbox.recv_for(milliseconds(2), m) == drovane::base::RecvStatus::Ok) {
      auto* ack = std::get_if<ChunkAck>(&m.body);
      ASSERT_NE(ack, nullptr) << "unexpected tag " << int(m.tag());
      sender.acknowledge(ack->index);
      last_progress = round;
    }
  }
  ASSERT_TRUE(sender.is_complete());
  send({80, TransferEnd{}});
  while (true) {
    auto m = next();
    if (std::holds_alternative<ChunkAck>(m.body)) continue;  // late acknowledgements of repeats
    EXPECT_TRUE(std::holds_alternative<Done>(m.body)) << "unexpected tag " << int(m.tag());
    break;
  }
  EXPECT_TRUE(read_bytes(target) == content);
}

TEST_F(FileServiceTest, OpenUploadsAreBoundedInNumber) {
  // Every open upload holds a descriptor, a temporary file and a write
  // buffer; an agent cannot open them without end.
  constexpr uint32_t kOpen = 32;
  for (uint32_t id = 0; id < kOpen; ++id) send({id, UploadBegin{(root / fmt::format("u{}", id)).string(), 3}});
  expect_silence_then_roots();
  EXPECT_EQ(error_of({kOpen, UploadBegin{(root / "one-too-many").string(), 3}}),
            "io error: Too many open files (os error 24)");
  // Beginning again under an open id replaces that upload: still allowed.
  send({5, UploadBegin{(root / "u5-again").string(), 3}});
  expect_silence_then_roots();
  // A finished upload makes room for the next one.
  send({7, Chunk{0, Bytes{1, 2, 3}}});
  EXPECT_EQ(expect<ChunkAck>(7).index, 0u);
  send({7, TransferEnd{}});
  expect<Done>(7);
  send({kOpen, UploadBegin{(root / "now-room").string(), 1}});
  send({kOpen, Chunk{0, Bytes{9}}});
  EXPECT_EQ(expect<ChunkAck>(kOpen).index, 0u);
  send({kOpen, TransferEnd{}});
  expect<Done>(kOpen);
  EXPECT_EQ(read_bytes(root / "now-room"), Bytes{9});
}

TEST_F(FileServiceTest, UploadChunksThatCannotBelongEndTheUploadWithAnError) {
  // Announced 20000 bytes. Each refusal answers ErrorText and drops the
  // upload with its temporary file; later messages for it are ignored.
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, size_t>> chunks;  // index, length; the last one is refused
  } cases[] = {
      {"chunk 0 longer than the file", {{0, 20001}}},
      {"empty chunk 0", {{0, 0}}},
      {"index past the size", {{0, 16384}, {2, 100}}},
      {"index far past it", {{0, 16384}, {0xFFFFFFFFu, 1}}},
      {"last chunk of the wrong length", {{0, 16384}, {1, 16384}}},
      {"middle chunk of another size", {{0, 8192}, {1, 8000}}},
      {"early chunk as long as the file", {{1, 20000}}},
      {"early chunk that does not fit chunk 0", {{1, 5000}, {0, 8192}}},
  };
  uint32_t id = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path target = root / "u";
    send({id, UploadBegin{target.string(), 20000}});
    for (size_t k = 0; k + 1 < c.chunks.size(); ++k) {
      send({id, Chunk{c.chunks[k].first, Bytes(c.chunks[k].second, 1)}});
      EXPECT_EQ(expect<ChunkAck>(id).index, c.chunks[k].first);
    }
    auto [index, length] = c.chunks.back();
    send({id, Chunk{index, Bytes(length, 1)}});
    auto [bad_index, bad_length] = std::string(c.what).starts_with("early chunk that")
                                       ? c.chunks.front()
                                       : std::pair<uint32_t, size_t>{index, length};
    EXPECT_EQ(expect<ErrorText>(id).text,
              fmt::format("저장 실패: 맞지 않는 조각 (번호 {} / 길이 {})", bad_index, bad_length));
    send({id, TransferEnd{}});
    expect_silence_then_roots();
    EXPECT_EQ(names_in(root), std::vector<std::string>{"home"});
    ++id;
  }
  send({41, Chunk{0, Bytes(16384, 1)}});  // no such upload: ignored
  expect_silence_then_roots();
}

TEST_F(FileServiceTest, UploadErrorsAndAbandonedUploads) {
  EXPECT_EQ(error_of({50, UploadBegin{"x.txt", 1}}), "io error: 절대 경로가 아님: x.txt");
  fs::create_directories(root / "dir");
  EXPECT_EQ(error_of({51, UploadBegin{(root / "dir").string(), 1}}), "io error: Is a directory (os error 21)");
  write_text(root / "plain", "x");
  EXPECT_EQ(error_of({52, UploadBegin{(root / "plain/child").string(), 1}}), "io error: Not a directory (os error 20)");

  // A second begin under the same id drops the first; an upload that never
  // ends leaves nothing behind once the service stops.
  send({53, UploadBegin{(root / "first").string(), 5}});
  send({53, UploadBegin{(root / "second").string(), 5}});
  send({54, UploadBegin{(root / "never-ended").string(), 5}});
  expect_silence_then_roots();
  auto temp_files = [&] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(root))
      if (e.path().filename().string().find(".drovane-upload-") != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(temp_files(), 2u);
  stop();
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"dir", "home", "plain"}));
}

TEST_F(FileServiceTest, DeleteRemovesTreesWithoutFollowingLinks) {
  // Outside data reached through links inside the tree must survive.
  fs::path outside = root / "outside";
  fs::create_directories(outside / "sub");
  write_text(outside / "keep.txt", "keep");
  fs::path tree = root / "tree";
  fs::create_directories(tree / "x/y");
  write_text(tree / "x/y/f", "f");
  fs::create_symlink(outside, tree / "x/link-dir");
  fs::create_symlink(outside / "keep.txt", tree / "link-file");
  ASSERT_EQ(::mkfifo((tree / "x/fifo").c_str(), 0600), 0);
  expect_done({1, Delete{tree.string()}});
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(outside / "sub"));

  // A link named directly is removed itself.
  fs::create_symlink(outside, root / "top-link");
  expect_done({2, Delete{(root / "top-link").string()}});
  EXPECT_FALSE(fs::symlink_status(root / "top-link").type() != fs::file_type::not_found);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  write_text(root / "file", "x");
  expect_done({3, Delete{(root / "file").string()}});
  EXPECT_FALSE(fs::exists(root / "file"));
  EXPECT_EQ(error_of({4, Delete{(root / "file").string()}}), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(error_of({5, Delete{"file"}}), "io error: 절대 경로가 아님: file");
}

TEST_F(FileServiceTest, DeleteOfALinkSpelledAsAFolderNeverReachesItsTarget) {
  // "/x/link/" and "/x/link/." make the kernel resolve the link; the target
  // folder must come through every spelling whole.
  fs::path target = root / "target";
  fs::create_directories(target / "sub");
  write_text(target / "keep.txt", "keep");
  write_text(target / "sub/deep.txt", "deep");
  auto target_whole = [&] {
    return read_text(target / "keep.txt") == "keep" && read_text(target / "sub/deep.txt") == "deep";
  };
  fs::path link = root / "link";
  fs::path dir = root / "plain-dir";
  struct Case {
    std::string path;
    bool removes_link;  // else refused, everything stays
  } cases[] = {
      {link.string() + "/", true},      {link.string() + "///", true}, {root.string() + "/./link/", true},
      {root.string() + "//link", true}, {link.string() + "/.", false}, {link.string() + "/./", false},
      {link.string() + "/..", false},   {dir.string() + "/.", false},  {dir.string() + "/sub/..", false},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::create_directory_symlink(target, link);
    fs::create_directories(dir / "sub");
    if (c.removes_link) {
      expect_done({id, Delete{c.path}});
      EXPECT_EQ(fs::symlink_status(link).type(), fs::file_type::not_found);
    } else {
      EXPECT_EQ(error_of({id, Delete{c.path}}), "io error: '.' 또는 '..'로 끝나는 경로는 쓸 수 없습니다: " + c.path);
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_TRUE(fs::is_directory(dir / "sub"));
    }
    EXPECT_TRUE(target_whole());
    fs::remove(link);
    ++id;
  }
}

TEST_F(FileServiceTest, MoveOfALinkSpelledAsAFolderAcrossFileSystemsKeepsItsTarget) {
  // A move across file systems copies and then deletes the source: spelled
  // with a slash, the source is still the link, which is not a regular file
  // to copy, so nothing is deleted.
  options.rename = [](const std::string&, const std::string&) { return EXDEV; };
  fs::path target = root / "target";
  fs::create_directories(target / "sub");
  write_text(target / "keep.txt", "keep");
  write_text(target / "sub/deep.txt", "deep");
  auto target_whole = [&] {
    return read_text(target / "keep.txt") == "keep" && read_text(target / "sub/deep.txt") == "deep";
  };
  fs::path link = root / "link";
  fs::create_directory_symlink(target, link);
  EXPECT_EQ(error_of({50, Move{link.string() + "/", (root / "moved").string()}}), "io error: 일반 파일이 아닙니다");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(target_whole());
  EXPECT_EQ(error_of({51, Move{link.string() + "/.", (root / "moved2").string()}}),
            "io error: '.' 또는 '..'로 끝나는 경로는 쓸 수 없습니다: " + link.string() + "/.");
  EXPECT_FALSE(fs::exists(root / "moved2"));
  EXPECT_TRUE(target_whole());
}

TEST_F(FileServiceTest, DeepTreesAreCopiedAndDeleted) {
  // A tree as deep as paths allow comfortably; the walks keep their own stacks.
  fs::path deep = root / "deep";
  std::string p = deep.string();
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
  for (int i = 0; i < 800; ++i) {
    p += "/d";
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << i;
  }
  write_text(p + "/leaf", "leaf");
  expect_done({1, Copy{deep.string(), (root / "copy").string()}});
  std::string q = (root / "copy").string();
  for (int i = 0; i < 800; ++i) q += "/d";
  EXPECT_EQ(read_text(q + "/leaf"), "leaf");
  expect_done({2, Delete{deep.string()}});
  expect_done({3, Delete{(root / "copy").string()}});
  EXPECT_EQ(names_in(root), std::vector<std::string>{"home"});
}

TEST_F(FileServiceTest, RenameAndMakeFolder) {
  write_text(root / "old", "x");
  expect_done({1, Rename{(root / "old").string(), "새 이름"}});
  EXPECT_EQ(read_text(root / "새 이름"), "x");
  EXPECT_EQ(error_of({2, Rename{(root / "새 이름").string(), "x/y"}}), "io error: 잘못된 이름");
  EXPECT_EQ(error_of({3, Rename{(root / "새 이름").string(), "x\\y"}}), "io error: 잘못된 이름");
  EXPECT_EQ(error_of({4, Rename{(root / "새 이름").string(), ""}}), "io error: 잘못된 이름");
  EXPECT_EQ(error_of({5, Rename{"/", "x"}}), "io error: 부모 폴더 없음");
  EXPECT_EQ(error_of({6, Rename{(root / "none").string(), "y"}}), "io error: No such file or directory (os error 2)");

  expect_done({7, MakeFolder{(root / "폴더").string()}});
  EXPECT_TRUE(fs::is_directory(root / "폴더"));
  EXPECT_EQ(error_of({8, MakeFolder{(root / "폴더").string()}}), "io error: File exists (os error 17)");
  EXPECT_EQ(error_of({9, MakeFolder{(root / "a/b").string()}}), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(error_of({10, MakeFolder{"a"}}), "io error: 절대 경로가 아님: a");
}

TEST_F(FileServiceTest, CopyFilesAndTrees) {
  fs::create_directories(root / "src/inner/empty");
  write_bytes(root / "src/inner/data.bin", pattern(300000, 5));
  write_text(root / "src/한.txt", "가");
  expect_done({1, Copy{(root / "src").string(), (root / "new/parent/dst").string()}});
  EXPECT_EQ(read_bytes(root / "new/parent/dst/inner/data.bin"), pattern(300000, 5));
  EXPECT_EQ(read_text(root / "new/parent/dst/한.txt"), "가");
  EXPECT_TRUE(fs::is_directory(root / "new/parent/dst/inner/empty"));
  EXPECT_EQ(read_text(root / "src/한.txt"), "가");

  expect_done({2, Copy{(root / "src/한.txt").string(), (root / "a/b/c.txt").string()}});
  EXPECT_EQ(read_text(root / "a/b/c.txt"), "가");
  EXPECT_EQ(error_of({3, Copy{(root / "none").string(), (root / "x").string()}}),
            "io error: No such file or directory (os error 2)");
  EXPECT_EQ(error_of({4, Copy{"rel", (root / "x").string()}}), "io error: 절대 경로가 아님: rel");
  EXPECT_EQ(error_of({5, Copy{(root / "src").string(), "rel"}}), "io error: 절대 경로가 아님: rel");
}

TEST_F(FileServiceTest, CopyAndMoveRefuseUnsafeForms) {
  fs::create_directories(root / "dir/sub");
  write_text(root / "dir/sub/f", "data");
  write_text(root / "file", "content");
  fs::create_hard_link(root / "file", root / "hardlink");
  fs::create_symlink(root / "dir", root / "dir-link");

  const std::string into = "io error: 폴더를 자기 자신 안으로 옮기거나 복사할 수 없습니다";
  const std::string onto = "io error: 파일을 자기 자신 위로 옮기거나 복사할 수 없습니다";
  struct Case {
    FileMessage request;
    std::string error;
  } cases[] = {
      {{1, Copy{(root / "dir").string(), (root / "dir/sub/copy").string()}}, into},
      {{2, Copy{(root / "dir").string(), (root / "dir").string()}}, into},
      {{3, Copy{(root / "dir").string(), (root / "dir-link/new").string()}}, into},
      {{4, Copy{(root / "dir").string(), (root / "dir/sub/../x/./y").string()}}, into},
      {{5, Move{(root / "dir").string(), (root / "dir/sub/moved").string()}}, into},
      {{6, Copy{(root / "file").string(), (root / "file").string()}}, onto},
      {{7, Copy{(root / "file").string(), (root / "hardlink").string()}}, onto},
      {{8, Move{(root / "file").string(), (root / "hardlink").string()}}, onto},
      {{9, Copy{(root / "file").string(), (root / "dir/../file").string()}}, onto},
  };
  for (auto& c : cases) EXPECT_EQ(error_of(c.request), c.error) << c.request.request_id;
  EXPECT_EQ(read_text(root / "file"), "content");
  EXPECT_EQ(read_text(root / "dir/sub/f"), "data");
  EXPECT_EQ(names_in(root / "dir/sub"), std::vector<std::string>{"f"});

  // A sibling whose name merely starts with the folder's name is fine.
  expect_done({10, Copy{(root / "dir").string(), (root / "dir2").string()}});
  EXPECT_EQ(read_text(root / "dir2/sub/f"), "data");

  // A FIFO inside a tree fails the copy quickly instead of hanging it.
  ASSERT_EQ(::mkfifo((root / "dir/sub/fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of({11, Copy{(root / "dir").string(), (root / "dir3").string()}}), "io error: 일반 파일이 아닙니다");
}

TEST_F(FileServiceTest, MoveWithinOneFileSystemRenames) {
  fs::create_directories(root / "a/b");
  write_text(root / "a/b/f", "f");
  expect_done({1, Move{(root / "a").string(), (root / "moved").string()}});
  EXPECT_EQ(read_text(root / "moved/b/f"), "f");
  EXPECT_FALSE(fs::exists(root / "a"));
  // Any other rename failure is reported as it is; nothing is copied.
  fs::create_directories(root / "full/x");
  write_text(root / "lone", "1");
  EXPECT_EQ(error_of({2, Move{(root / "lone").string(), (root / "full").string()}}),
            "io error: Is a directory (os error 21)");
  EXPECT_EQ(read_text(root / "lone"), "1");
  EXPECT_EQ(error_of({3, Move{(root / "none").string(), (root / "x").string()}}),
            "io error: No such file or directory (os error 2)");
}

TEST_F(FileServiceTest, MoveAcrossFileSystemsCopiesThenDeletes) {
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(root.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on a file system apart from /tmp";
  fs::path other = drovane::testing::make_temp_folder("drovane-files", "/dev/shm");
  fs::create_directories(root / "tree/sub");
  write_bytes(root / "tree/sub/data", pattern(70000, 9));
  write_text(root / "single", "one");
  expect_done({1, Move{(root / "tree").string(), (other / "tree").string()}});
  expect_done({2, Move{(root / "single").string(), (other / "single").string()}});
  EXPECT_EQ(read_bytes(other / "tree/sub/data"), pattern(70000, 9));
  EXPECT_EQ(read_text(other / "single"), "one");
  EXPECT_FALSE(fs::exists(root / "tree"));
  EXPECT_FALSE(fs::exists(root / "single"));
  fs::remove_all(other);
}

TEST_F(FileServiceTest, FailedCrossFileSystemCopyKeepsTheSource) {
  // The rename reports EXDEV; the copy then fails on a FIFO. The source must stay.
  std::vector<std::pair<std::string, std::string>> renames;
  options.rename = [&](const std::string& from, const std::string& to) {
    renames.emplace_back(from, to);
    return EXDEV;
  };
  fs::create_directories(root / "src");
  write_text(root / "src/a", "a");
  ASSERT_EQ(::mkfifo((root / "src/z-fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of({1, Move{(root / "src").string(), (root / "dst").string()}}), "io error: 일반 파일이 아닙니다");
  EXPECT_EQ(read_text(root / "src/a"), "a");
  EXPECT_TRUE(fs::exists(root / "src/z-fifo"));
  ASSERT_EQ(renames.size(), 1u);

  // Without the FIFO the same path copies and deletes.
  fs::remove(root / "src/z-fifo");
  expect_done({2, Move{(root / "src").string(), (root / "dst").string()}});
  EXPECT_EQ(read_text(root / "dst/a"), "a");
  EXPECT_FALSE(fs::exists(root / "src"));
}

TEST_F(FileServiceTest, OpenFolderCreatesAndShows) {
  fs::path target = root / "새/경로/폴더";
  expect_done({1, OpenFolder{target.string()}});
  EXPECT_TRUE(fs::is_directory(target));
  expect_done({2, OpenFolder{home.string()}});
  EXPECT_EQ(shower->shown(), (std::vector<std::string>{target.string(), home.string()}));

  write_text(root / "file", "x");
  EXPECT_EQ(error_of({3, OpenFolder{(root / "file").string()}}), "io error: File exists (os error 17)");
  EXPECT_EQ(error_of({4, OpenFolder{"rel"}}), "io error: 절대 경로가 아님: rel");
  shower->fail_with(ENOENT);
  EXPECT_EQ(error_of({5, OpenFolder{home.string()}}), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(shower->shown().size(), 2u);
}

TEST_F(FileServiceTest, RelayQuotaRefusesAndCounts) {
  quota = std::make_shared<RelayQuota>(true);
  quota->add(150 * MiB);
  // Sparse files: the refusal comes before anything is read.
  auto sparse = [&](const char* name, uint64_t size) {
    fs::path p = root / name;
    write_text(p, "");
    fs::resize_file(p, size);
    return p;
  };
  fs::path over = sparse("over", 50 * MiB + 1);
  const std::string refusal =
      "[relay_cap] 서버 경유(릴레이) 연결에서는 파일 전송이 세션당 200MB까지입니다. 이번 51MB — 남은 양 50MB. "
      "직결로 연결되면 제한이 없습니다.";
  EXPECT_EQ(error_of({1, Download{over.string()}}), refusal);
  EXPECT_EQ(error_of({2, UploadBegin{(root / "up").string(), 50 * MiB + 1}}), refusal);
  EXPECT_FALSE(fs::exists(root / "up"));
  EXPECT_EQ(quota->used(), 150 * MiB);

  // Completed transfers count: a download, then an upload.
  Bytes content = pattern(100000, 4);
  write_bytes(root / "small", content);
  EXPECT_EQ(download(root / "small", 3), content);
  EXPECT_EQ(quota->used(), 150 * MiB + 100000);
  auto done = upload(root / "uploaded", Bytes(5000, 7), 4);
  EXPECT_TRUE(std::holds_alternative<Done>(done.body));
  EXPECT_EQ(quota->used(), 150 * MiB + 105000);
}

TEST_F(FileServiceTest, DirectPathIsNotCapped) {
  quota->add(1000 * MiB);
  write_bytes(root / "f", Bytes(10, 1));
  EXPECT_EQ(download(root / "f"), Bytes(10, 1));
  EXPECT_EQ(quota->used(), 0u);
}

TEST(FileServiceQueues, AckGoesToItsOwnQueueAndGoneServiceDropsMessages) {
  auto q = make_file_service_queues();
  decode_file_request(q.handle, encode_file_message({3, ChunkAck{9}}));
  decode_file_request(q.handle, encode_file_message({4, ListRoots{}}));
  decode_file_request(q.handle, Bytes{0, 0, 0});  // malformed
  ASSERT_EQ(q.acks->size(), 1u);
  auto ack = q.acks->try_recv();
  EXPECT_EQ(ack->request_id, 3u);
  EXPECT_EQ(ack->index, 9u);
  ASSERT_EQ(q.requests->size(), 1u);
  EXPECT_EQ(q.requests->try_recv()->request_id, 4u);

  // The service closes its queues when it ends; senders then drop quietly.
  q.requests->close();
  q.acks->close();
  decode_file_request(q.handle, encode_file_message({5, ListRoots{}}));
  EXPECT_EQ(q.requests->size(), 0u);

  // The last handle copy closing both queues ends a waiting service.
  auto q2 = make_file_service_queues();
  auto requests = q2.requests;
  q2 = {};
  EXPECT_TRUE(requests->is_closed());
}

TEST(FileServiceQueues, AServiceThatDoesNotTakeItsRequestsHoldsBoundedBytes) {
  // Nobody takes from the queues (the service is busy with a download or a
  // slow disk) while the agent sends; what waits stays within a few MiB.
  const std::string long_path = "/" + std::string(1000, 'p');
  struct Case {
    const char* what;
    Bytes message;
    size_t count;
    size_t bound;
  } cases[] = {
      {"upload chunks of 64 KiB", encode_file_message({1, Chunk{0, Bytes(65536, 0x5A)}}), 1000, 8 * MiB},
      {"folder listings", encode_file_message({2, ListDir{long_path}}), 40000, 8 * MiB},
      {"chunk acknowledgements", encode_file_message({3, ChunkAck{1}}), 300000, 1 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto q = make_file_service_queues();
    const size_t before = live_heap_bytes();
    for (size_t i = 0; i < c.count; ++i) decode_file_request(q.handle, c.message);
    EXPECT_LT(live_heap_bytes(), before + c.bound);
    EXPECT_LE(q.requests->queued_bytes(), kFileQueueBytes);
    EXPECT_LE(q.acks->queued_bytes(), kFileAckQueueBytes);
    EXPECT_GT(q.requests->size() + q.acks->size(), 0u);
  }
}

TEST(FileServiceQueues, AFullQueueAnswersTheRequestsTheAgentWaitsOn) {
  // Nobody takes from the queue. Upload chunks stop at the lower bound, so
  // requests still find room above it; once that is gone too, a refused
  // request the agent waits on is answered at once, and the rest is dropped.
  auto answers = std::make_shared<AgentSink>();
  auto q = make_file_service_queues(answers);
  // Sends until one is refused; gives how many were taken.
  auto fill = [&](const Bytes& message) {
    size_t taken = 0;
    for (size_t waiting = q.requests->size();; waiting = q.requests->size()) {
      decode_file_request(q.handle, message);
      if (q.requests->size() == waiting) return taken;
      ++taken;
    }
  };
  const std::string again = "io error: Resource temporarily unavailable (os error 11)";

  EXPECT_GT(fill(encode_file_message({1, Chunk{0, Bytes(65536, 1)}})), 0u);
  EXPECT_LE(q.requests->queued_bytes(), kFileQueueChunkBytes);
  EXPECT_GT(q.requests->queued_bytes() + 65536 + 1024, kFileQueueChunkBytes);
  EXPECT_EQ(answers->inbox.size(), 0u);  // a refused chunk is not answered: the agent sends it again
  EXPECT_GT(fill(encode_file_message({3, ListDir{"/" + std::string(60000, 'd')}})), 0u);  // requests have room above
  EXPECT_EQ(answers->inbox.try_recv().value_or(FileMessage{}), (FileMessage{3, ErrorText{again}}));
  EXPECT_EQ(answers->inbox.size(), 0u);
  const size_t full = q.requests->size();
  struct Case {
    FileMessage request;
    bool answered;
  } cases[] = {
      {{10, ListDir{"/" + std::string(60000, 'e')}}, true},
      {{11, Download{"/" + std::string(60000, 'f')}}, true},
      {{12, UploadBegin{"/" + std::string(60000, 'g'), 5}}, true},
      {{13, Delete{"/" + std::string(60000, 'h')}}, true},
      {{14, Rename{"/" + std::string(30000, 'i'), std::string(30000, 'j')}}, true},
      {{15, MakeFolder{"/" + std::string(60000, 'k')}}, true},
      {{16, Move{"/" + std::string(30000, 'l'), "/" + std::string(30000, 'm')}}, true},
      {{17, Copy{"/" + std::string(30000, 'n'), "/" + std::string(30000, 'o')}}, true},
      {{18, OpenFolder{"/" + std::string(60000, 'p')}}, true},
      {{19, Chunk{1, Bytes(60000, 2)}}, false},
      {{20, ErrorText{std::string(60000, 'q')}}, false},  // an answer of ours: ignored anyway
      {{21, DirListing{{{std::string(60000, 'r'), false, 1, 2}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.request.tag()));
    decode_file_request(q.handle, encode_file_message(c.request));
    EXPECT_EQ(q.requests->size(), full);
    if (c.answered) {
      ASSERT_EQ(answers->inbox.try_recv().value_or(FileMessage{}),
                (FileMessage{c.request.request_id, ErrorText{again}}));
    }
    EXPECT_FALSE(answers->inbox.try_recv().has_value());
  }
  EXPECT_LE(q.requests->queued_bytes(), kFileQueueBytes);

  // Small requests too, when the queue is full to the byte.
  while (q.requests->send_within(FileMessage{0, ListRoots{}}, 0, kFileQueueBytes) == drovane::base::SendStatus::Sent) {
  }
  for (const FileMessage& r :
       {FileMessage{30, ListRoots{}}, FileMessage{31, UserFolder{1}}, FileMessage{32, TransferEnd{}}}) {
    decode_file_request(q.handle, encode_file_message(r));
    EXPECT_EQ(answers->inbox.try_recv().value_or(FileMessage{}), (FileMessage{r.request_id, ErrorText{again}}));
  }
  decode_file_request(q.handle, encode_file_message({33, Done{}}));
  EXPECT_FALSE(answers->inbox.try_recv().has_value());

  // The service takes one: there is room again.
  ASSERT_TRUE(q.requests->try_recv().has_value());
  decode_file_request(q.handle, encode_file_message({34, ListRoots{}}));
  EXPECT_FALSE(answers->inbox.try_recv().has_value());
}

TEST(FileServiceQueues, AServiceThatThrowsClosesItsQueues) {
  // However the service ends, senders drop at once instead of queueing for
  // the rest of the session.
  struct ThrowingSink final : DataSink {
    void send(drovane::protocol::ChannelId, std::span<const uint8_t>) override {
      throw std::runtime_error("sink gone");
    }
  };
  auto q = make_file_service_queues();
  decode_file_request(q.handle, encode_file_message({1, ListRoots{}}));
  EXPECT_THROW(
      file_service_loop(q.requests, q.acks, std::make_shared<ThrowingSink>(), std::make_shared<RelayQuota>(false)),
      std::runtime_error);
  EXPECT_TRUE(q.requests->is_closed());
  EXPECT_TRUE(q.acks->is_closed());
  decode_file_request(q.handle, encode_file_message({2, Chunk{0, Bytes(16384, 1)}}));
  decode_file_request(q.handle, encode_file_message({2, ChunkAck{0}}));
  EXPECT_EQ(q.requests->size(), 0u);
  EXPECT_EQ(q.acks->size(), 0u);
}

TEST(FileServiceThread, StartsAndAnswersThroughTheSink) {
  auto sink = std::make_shared<AgentSink>();
  const drovane::platform::fake::FakeDesktop desktop;
  auto handle = start_file_service(sink, std::make_shared<RelayQuota>(false), *desktop.desktop());
  ASSERT_TRUE(handle);
  decode_file_request(*handle, encode_file_message({1, ListRoots{}}));
  FileMessage m;
  ASSERT_EQ(sink->inbox.recv_for(milliseconds(20000), m), drovane::base::RecvStatus::Ok);
  EXPECT_EQ(m, (FileMessage{1, Roots{{"/"}}}));
}
