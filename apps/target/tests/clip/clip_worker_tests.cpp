// Two clipboard workers back to back through an in-memory sink pair, and one
// worker driven message by message as the agent would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <stdexcept>

#include "clip/clip_hash.h"
#include "clip_test_util.h"
#include "drovane/base/channel.h"
#include "drovane/base/tmpdir.h"
#include "drovane/filexfer/transfer.h"
#include "drovane/testing/live_heap.h"

namespace drovane::target::cliptest {
namespace {

namespace clip = protocol::clip;

platform::PasteboardImage make_image(uint32_t w, uint32_t h, uint32_t seed) {
  platform::PasteboardImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::mt19937 rng(seed);
  for (auto& b : img.rgba) b = static_cast<uint8_t>(rng());
  return img;
}

using drovane::testing::write_text;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A nested set: folders (one empty), files of several sizes, a Korean name.
void make_tree(const fs::path& root) {
  write_text(root / "top" / "a.txt", "alpha\n");
  write_text(root / "top" / "sub" / "deeper" / "b.bin", random_bytes(100000, 1));
  write_text(root / "top" / "sub" / "한글 파일.txt", "안녕하세요");
  write_text(root / "top" / "exact.bin", random_bytes(16384 * 2, 2));
  write_text(root / "top" / "empty.txt", "");
  fs::create_directories(root / "top" / "emptydir");
  write_text(root / "single.bin", random_bytes(40000, 3));
}

using drovane::testing::live_heap_bytes;

bool diff_clean(const fs::path& a, const fs::path& b) {
  std::string cmd = "diff -r '" + a.string() + "' '" + b.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class ClipPair : public ::testing::Test {
 protected:
  void SetUp() override {
    a.base = dir.path() / "a_clip";
    b.base = dir.path() / "b_clip";
    connect(a, b);
  }
  void TearDown() override {
    a.stop();
    b.stop();
  }
  void start() {
    a.start();
    b.start();
  }
  // Lets both workers go through several idle rounds (each at most 400 ms),
  // for checks that something did NOT happen.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); }

  // True the first time a (side, key) is seen: that message is lost once.
  bool drop_once(int side, uint32_t key) {
    std::lock_guard lk(drop_mu_);
    return dropped_.insert({side, key}).second;
  }

  TempDir dir;
  std::mutex drop_mu_;
  std::set<std::pair<int, uint32_t>> dropped_;
  Side a, b;
};

TEST_F(ClipPair, TextCrossesBothWaysWithoutEcho) {
  start();
  a.fake->copy_text("hello 안녕");
  ASSERT_TRUE(wait_until([&] { return b.fake->current_text() == "hello 안녕"; }));
  b.fake->copy_text("from agent side");
  ASSERT_TRUE(wait_until([&] { return a.fake->current_text() == "from agent side"; }));
  settle();
  auto a_texts = a.sink->sent_of<clip::Text>();
  auto b_texts = b.sink->sent_of<clip::Text>();
  ASSERT_EQ(a_texts.size(), 1u);
  ASSERT_EQ(b_texts.size(), 1u);
  EXPECT_EQ(a_texts[0].text, "hello 안녕");
  EXPECT_EQ(b_texts[0].text, "from agent side");
  EXPECT_EQ(a.fake->writes(), 1);
  EXPECT_EQ(b.fake->writes(), 1);
}

TEST_F(ClipPair, TextLimitIsOneMebibyte) {
  start();
  std::string exact(1048576, 'x');
  a.fake->copy_text(exact);
  ASSERT_TRUE(wait_until([&] { return b.fake->current_text() == exact; }));
  a.fake->copy_text(std::string(1048577, 'y'));
  settle();
  EXPECT_EQ(a.sink->sent_of<clip::Text>().size(), 1u);
  a.fake->copy_text("after");
  ASSERT_TRUE(wait_until([&] { return b.fake->current_text() == "after"; }));
  EXPECT_EQ(a.sink->sent_of<clip::Text>().size(), 2u);
}

TEST_F(ClipPair, SameTextFromAgentIsNotWrittenAgain) {
  start();
  a.queue->send(clip::Text{"once"});
  ASSERT_TRUE(wait_until([&] { return a.fake->current_text() == "once"; }));
  a.queue->send(clip::Text{"once"});
  a.queue->send(clip::Text{"twice"});
  ASSERT_TRUE(wait_until([&] { return a.fake->current_text() == "twice"; }));
  EXPECT_EQ(a.fake->writes(), 2);
}

TEST_F(ClipPair, SixteenMebibyteImageCrossesBothWaysWithoutEcho) {
  start();
  // Exactly 16 MiB of RGBA, the largest image that is offered. Some chunks and
  // acknowledgements are lost once, so resends are exercised as well.
  auto img = make_image(2048, 2048, 7);
  ASSERT_EQ(img.rgba.size(), 16777216u);
  a.sink->drop_if = [this](const ClipMsg& m) {
    auto* c = std::get_if<clip::ImageChunk>(&m);
    return c && c->index % 997 == 5 && drop_once(0, c->index);
  };
  b.sink->drop_if = [this](const ClipMsg& m) {
    auto* c = std::get_if<clip::ImageChunkAck>(&m);
    return c && c->index == 300 && drop_once(1, c->index);
  };
  a.fake->copy_image(img);
  ASSERT_TRUE(wait_until([&] { return b.fake->writes() == 1; }));
  EXPECT_TRUE(b.fake->current_image() == img);
  EXPECT_FALSE(a.sink->sent_of<clip::ImageEnd>().empty());

  auto img2 = make_image(1024, 4096, 8);
  b.fake->copy_image(img2);
  ASSERT_TRUE(wait_until([&] { return a.fake->writes() == 1; }));
  EXPECT_TRUE(a.fake->current_image() == img2);
  settle();
  EXPECT_EQ(a.sink->sent_of<clip::ImageOffer>().size(), 1u);
  EXPECT_EQ(b.sink->sent_of<clip::ImageOffer>().size(), 1u);
}

TEST_F(ClipPair, ImageChangedByThePasteboardIsStillRecognisedAsEcho) {
  // The receiving pasteboard alters pixels when it stores the image; the
  // worker keeps the read-back hash, so the altered image is not offered back.
  b.fake->set_image_transform([](platform::PasteboardImage& i) { i.rgba[3] = 0x11; });
  start();
  auto img = make_image(64, 32, 9);
  a.fake->copy_image(img);
  ASSERT_TRUE(wait_until([&] { return b.fake->current_image().has_value(); }));
  settle();
  EXPECT_TRUE(b.sink->sent_of<clip::ImageOffer>().empty());
}

TEST_F(ClipPair, ImageOverSixteenMebibytesIsNotOffered) {
  start();
  a.fake->copy_image(make_image(2048, 2049, 1));  // 16 MiB + 8 KiB
  a.fake->copy_text("marker");
  ASSERT_TRUE(wait_until([&] { return b.fake->current_text() == "marker"; }));
  EXPECT_TRUE(a.sink->sent_of<clip::ImageOffer>().empty());
}

TEST_F(ClipPair, NestedFolderSetCrossesBothWaysWithMarkerAndWithoutEcho) {
  fs::path src = dir.path() / "src";
  make_tree(src);
  // Lose a few archive chunks and acknowledgements once.
  auto lossy = [this](int side) {
    return [this, side](const ClipMsg& m) {
      uint32_t idx = 0;
      if (auto* c = std::get_if<clip::FilesChunk>(&m))
        idx = c->index;
      else if (auto* k = std::get_if<clip::FilesChunkAck>(&m))
        idx = 1000 + k->index;
      else
        return false;
      return (idx == 2 || idx == 1004) && drop_once(side, idx);
    };
  };
  a.sink->drop_if = lossy(0);
  b.sink->drop_if = lossy(1);
  start();

  a.fake->copy_files({(src / "top").string(), (src / "single.bin").string()});
  ASSERT_TRUE(wait_until([&] { return !a.sink->sent_of<clip::FilesOffer>().empty(); }));
  auto offer = a.sink->sent_of<clip::FilesOffer>()[0];
  EXPECT_EQ(offer.count, 6u);
  EXPECT_EQ(offer.total, 6u + 100000 + 15 + 32768 + 0 + 40000);
  // The agent side pastes: its viewer asks for the set.
  a.queue->send(clip::FilesRequest{offer.gen});
  ASSERT_TRUE(wait_until([&] { return b.fake->current_files().has_value(); }));
  ASSERT_TRUE(wait_until([&] { return !b.sink->sent_of<clip::FilesDone>().empty(); }));

  fs::path set = clip_set_dir(b.base, offer.hash);
  auto placed = *b.fake->current_files();
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0], (set / "top").string());
  EXPECT_EQ(placed[1], (set / "single.bin").string());
  EXPECT_TRUE(diff_clean(src / "top", set / "top"));
  EXPECT_TRUE(diff_clean(src / "single.bin", set / "single.bin"));
  std::ifstream marker(clip_marker_path(set), std::ios::binary);
  std::string mark((std::istreambuf_iterator<char>(marker)), {});
  EXPECT_EQ(mark, "1");
  EXPECT_FALSE(fs::exists(clip_incoming_dir(b.base) / clip_archive_name(offer.gen)));
  EXPECT_TRUE(fs::is_directory(set / "top" / "emptydir"));

  // The same selection copied again is not offered again.
  a.fake->copy_files({(src / "top").string(), (src / "single.bin").string()});
  settle();
  EXPECT_EQ(a.sink->sent_of<clip::FilesOffer>().size(), 1u);

  // And back: the other side copies its own folder.
  fs::path src2 = dir.path() / "src2";
  write_text(src2 / "back" / "x" / "y.txt", "yy");
  write_text(src2 / "back" / "z.bin", random_bytes(70000, 4));
  b.fake->copy_files({(src2 / "back").string()});
  ASSERT_TRUE(wait_until([&] { return !b.sink->sent_of<clip::FilesOffer>().empty(); }));
  auto offer2 = b.sink->sent_of<clip::FilesOffer>()[0];
  b.queue->send(clip::FilesRequest{offer2.gen});
  ASSERT_TRUE(wait_until([&] { return !a.sink->sent_of<clip::FilesDone>().empty(); }));
  fs::path set2 = clip_set_dir(a.base, offer2.hash);
  EXPECT_TRUE(diff_clean(src2 / "back", set2 / "back"));
  EXPECT_TRUE(fs::exists(clip_marker_path(set2)));
  ASSERT_TRUE(a.fake->current_files().has_value());

  settle();
  // Neither side offers the received set back.
  EXPECT_EQ(a.sink->sent_of<clip::FilesOffer>().size(), 1u);
  EXPECT_EQ(b.sink->sent_of<clip::FilesOffer>().size(), 1u);
}

TEST_F(ClipPair, SameSetReceivedAgainReusesItsFolder) {
  fs::path src = dir.path() / "src";
  write_text(src / "one.txt", "1");
  start();
  a.fake->copy_files({(src / "one.txt").string()});
  ASSERT_TRUE(wait_until([&] { return !a.sink->sent_of<clip::FilesOffer>().empty(); }));
  auto offer = a.sink->sent_of<clip::FilesOffer>()[0];
  a.queue->send(clip::FilesRequest{offer.gen});
  ASSERT_TRUE(wait_until([&] { return b.sink->sent_of<clip::FilesDone>().size() == 1; }));
  fs::path copy = clip_set_dir(b.base, offer.hash) / "one.txt";
  // Mark the unpacked file: a reused folder keeps the mark.
  write_text(copy, "kept");
  a.queue->send(clip::FilesRequest{offer.gen});
  ASSERT_TRUE(wait_until([&] { return b.sink->sent_of<clip::FilesDone>().size() == 2; }));
  std::ifstream in(copy);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "kept");
}

TEST_F(ClipPair, StaleImageGenAfterFileOfferIsIgnored) {
  fs::path src = dir.path() / "src";
  write_text(src / "f.txt", "f");
  start();
  a.fake->copy_image(make_image(8, 8, 1));
  ASSERT_TRUE(wait_until([&] { return b.fake->current_image().has_value(); }));
  auto image_gen = a.sink->sent_of<clip::ImageOffer>()[0].gen;
  a.fake->copy_files({(src / "f.txt").string()});
  ASSERT_TRUE(wait_until([&] { return !a.sink->sent_of<clip::FilesOffer>().empty(); }));
  size_t begins = a.sink->sent_of<clip::ImageBegin>().size();
  a.queue->send(clip::ImageRequest{image_gen});
  a.queue->send(clip::Text{"after"});
  ASSERT_TRUE(wait_until([&] { return a.fake->current_text() == "after"; }));
  EXPECT_EQ(a.sink->sent_of<clip::ImageBegin>().size(), begins);
}

// ---- one worker, the test speaking for the agent ----

class ClipAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    w.base = dir.path() / "clip";
    // No peer: what the worker sends is only recorded.
  }
  void TearDown() override { w.stop(); }

  // Sends an archive made of `list` and `contents` as the agent would.
  void send_archive(uint32_t gen, const protocol::Bytes& archive, std::optional<uint64_t> total = std::nullopt) {
    w.queue->send(clip::FilesOffer{gen, 1, total.value_or(archive.size()), 0xabcdef0011223344ull + gen});
    w.queue->send(clip::FilesBegin{gen, static_cast<uint32_t>(archive.size())});
    uint32_t n = static_cast<uint32_t>((archive.size() + 16383) / 16384);
    for (uint32_t i = 0; i < n; ++i) {
      size_t start = static_cast<size_t>(i) * 16384;
      size_t len = std::min<size_t>(16384, archive.size() - start);
      w.queue->send(clip::FilesChunk{gen, i, protocol::Bytes(archive.begin() + start, archive.begin() + start + len)});
    }
    w.queue->send(clip::FilesEnd{gen});
  }

  // Processes everything queued so far: a text after it is written last.
  void flush(const std::string& token) {
    w.queue->send(clip::Text{token});
    ASSERT_TRUE(wait_until([&] { return w.fake->current_text() == token; }));
  }

  TempDir dir;
  Side w;
};

protocol::Bytes archive_with(const std::string& name, const std::string& contents) {
  std::vector<protocol::ClipFileEntry> entries{{protocol::ClipEntryKind::File, name, contents.size()}};
  auto a = protocol::encode_clip_file_list(entries);
  a.insert(a.end(), contents.begin(), contents.end());
  return a;
}

TEST_F(ClipAgent, BadNamesAreRefused) {
  w.start();
  const char* bad[] = {"../escape.txt", "a/../../escape.txt", "/tmp/escape.txt",
                       "C:escape.txt",  "a//escape.txt",      "a\\..\\escape.txt",
                       "./escape.txt",  "a/./escape.txt",     "a/"};
  uint32_t gen = 1;
  for (const char* name : bad) {
    send_archive(gen, archive_with(name, "pwned"), 5);
    ++gen;
  }
  flush("bad names done");
  EXPECT_TRUE(w.sink->sent_of<clip::FilesDone>().empty());
  EXPECT_FALSE(w.fake->current_files().has_value());
  // Nothing escaped the set folders, no set was completed, archives are gone.
  for (auto& p : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(p.path().filename(), "escape.txt") << p.path();
    EXPECT_NE(p.path().filename(), clip_marker_name()) << p.path();
    EXPECT_NE(p.path().extension(), ".dcf") << p.path();
  }
  EXPECT_FALSE(fs::exists("/tmp/escape.txt"));

  // A good name in the same way is accepted.
  send_archive(gen, archive_with("ok.txt", "fine"), 4);
  ASSERT_TRUE(wait_until([&] { return !w.sink->sent_of<clip::FilesDone>().empty(); }));
  EXPECT_EQ(w.sink->sent_of<clip::FilesDone>()[0].gen, gen);
}

TEST_F(ClipAgent, ShortArchiveAndWrongChunkSizesFail) {
  w.start();
  // The list promises 100 bytes, the archive holds 10.
  std::vector<protocol::ClipFileEntry> entries{{protocol::ClipEntryKind::File, "short.bin", 100}};
  auto a = protocol::encode_clip_file_list(entries);
  a.insert(a.end(), 10, 'x');
  send_archive(1, a, 100);
  // A chunk of the wrong size (or index) is neither stored nor acknowledged.
  w.queue->send(clip::FilesOffer{2, 1, 3, 77});
  w.queue->send(clip::FilesBegin{2, 20000});
  w.queue->send(clip::FilesChunk{2, 0, protocol::Bytes(100, 1)});
  w.queue->send(clip::FilesChunk{2, 2, protocol::Bytes(16384, 1)});
  w.queue->send(clip::FilesChunk{2, 1, protocol::Bytes(16384, 1)});
  flush("done");
  EXPECT_TRUE(w.sink->sent_of<clip::FilesDone>().empty());
  for (const auto& ack : w.sink->sent_of<clip::FilesChunkAck>()) EXPECT_EQ(ack.gen, 1u);
}

TEST_F(ClipAgent, WithheldFirstChunkKeepsWhatWaitsBounded) {
  // An agent that sends 24 MiB of a set but holds back chunk 0: the worker
  // keeps at most the receiver's bound of it and acknowledges only that; the
  // rest is sent again after chunk 0, and the set arrives whole.
  w.start();
  std::string contents = random_bytes(24u << 20, 11);
  auto archive = archive_with("big.bin", contents);
  const uint32_t n = static_cast<uint32_t>((archive.size() + 16383) / 16384);
  auto chunk = [&](uint32_t i) {
    size_t start = static_cast<size_t>(i) * 16384, len = std::min<size_t>(16384, archive.size() - start);
    return clip::FilesChunk{1, i, protocol::Bytes(archive.begin() + start, archive.begin() + start + len)};
  };
  w.queue->send(clip::FilesOffer{1, 1, contents.size(), 0x5e7});
  w.queue->send(clip::FilesBegin{1, static_cast<uint32_t>(archive.size())});
  flush("begun");
  size_t before = live_heap_bytes(), most = 0;
  for (uint32_t i = 1; i < n; ++i) {
    w.queue->send(chunk(i));
    if (i % 128 == 0 || i + 1 == n) {
      flush("batch " + std::to_string(i));
      most = std::max(most, live_heap_bytes());
    }
  }
  EXPECT_LT(most, before + filexfer::kMaxPendingBytes + (4u << 20));
  auto acks = w.sink->sent_of<clip::FilesChunkAck>();
  ASSERT_EQ(acks.size(), filexfer::kMaxPendingBytes / 16384);
  EXPECT_EQ(acks.back().index, acks.size());

  w.queue->send(chunk(0));
  for (uint32_t i = static_cast<uint32_t>(acks.size()) + 1; i < n; ++i) w.queue->send(chunk(i));
  ASSERT_TRUE(wait_until([&] { return !w.sink->sent_of<clip::FilesDone>().empty(); }));
  auto files = w.fake->current_files();
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  std::ifstream f(files->front(), std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == contents);
}

TEST_F(ClipAgent, FilesThroughABusyWorkerArriveWholeWhileItsQueueStaysBounded) {
  // The worker hangs in its first acknowledgement (busy, as when it unpacks a
  // large set) while the agent, 8 MiB in flight, sends and resends through
  // the receive path's route. What waits for the worker stays bounded; once
  // it moves again, the resends fill every gap.
  w.start();
  const std::string contents = random_bytes(12u << 20, 21);
  const auto archive = archive_with("busy.bin", contents);
  const uint32_t n = static_cast<uint32_t>((archive.size() + 16383) / 16384);
  auto route = [&](const ClipMsg& m) { route_clip_message(*w.queue, protocol::encode_clip_message(m)); };
  route(clip::FilesOffer{1, 1, contents.size(), 0xb057});
  route(clip::FilesBegin{1, static_cast<uint32_t>(archive.size())});
  flush("begun");
  w.sink->hold();

  auto sender = filexfer::new_transfer_state(1, nullptr, n);
  for (uint32_t i = n; i-- > 0;) {
    size_t start = static_cast<size_t>(i) * 16384, len = std::min<size_t>(16384, archive.size() - start);
    sender.prepared_chunks.push_back({i, protocol::Bytes(archive.begin() + start, archive.begin() + start + len)});
  }
  sender.window = 512;
  sender.resend_after = 20;
  size_t acked_seen = 0;
  auto round_of = [&](uint64_t round, std::vector<filexfer::IndexedChunk> batch) {
    auto resends = sender.collect_resends(round);
    const size_t again = resends.size();
    for (auto& c : resends) batch.push_back(std::move(c));
    for (auto& c : batch) route(clip::FilesChunk{1, c.index, std::move(c.data)});
    auto acks = w.sink->sent_of<clip::FilesChunkAck>();
    for (; acked_seen < acks.size(); ++acked_seen) sender.acknowledge(acks[acked_seen].index);
    return again;
  };

  auto first = sender.fill_window(0);  // the agent's own copies of its window are not the worker's
  const size_t before = live_heap_bytes();
  size_t most = 0, resent = round_of(0, std::move(first));
  uint64_t round = 1;
  for (; resent < 3 * sender.window; ++round) {
    resent += round_of(round, sender.fill_window(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    most = std::max(most, live_heap_bytes());
  }
  EXPECT_LT(most, before + (12u << 20));

  w.sink->release();
  for (uint64_t last = round, acked = sender.acknowledged; !sender.is_complete() && round < last + 3000; ++round) {
    round_of(round, sender.fill_window(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (sender.acknowledged != acked) last = round, acked = sender.acknowledged;
  }
  ASSERT_TRUE(sender.is_complete());
  ASSERT_TRUE(wait_until([&] { return !w.sink->sent_of<clip::FilesDone>().empty(); }));
  auto files = w.fake->current_files();
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  std::ifstream f(files->front(), std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == contents);
}

TEST(ClipRoute, AFullQueueRefusesAndCancelsRefusedFileSets) {
  // Nobody takes from the queue (the worker is busy). Chunks and
  // acknowledgements stop at the lower bound, the rest finds room above it;
  // once that is gone, a refused FilesBegin or FilesRequest is answered with
  // FilesCancel and anything else is dropped.
  ClipQueue q;
  TapSink answers;
  auto route = [&](const ClipMsg& m) { route_clip_message(q, protocol::encode_clip_message(m), &answers); };
  auto fill = [&](const ClipMsg& m) {
    size_t taken = 0;
    for (size_t waiting = q.size();; waiting = q.size()) {
      route(m);
      if (q.size() == waiting) return taken;
      ++taken;
    }
  };
  EXPECT_GT(fill(clip::FilesChunk{1, 0, protocol::Bytes(16384, 1)}), 0u);
  fill(clip::ImageChunkAck{1, 0});  // the last sliver below the lower bound
  EXPECT_LE(q.queued_bytes(), kClipQueueChunkBytes);
  EXPECT_EQ(fill(clip::FilesChunkAck{1, 0}), 0u);
  EXPECT_GT(fill(clip::Text{std::string(500000, 't')}), 0u);  // room above the chunks
  EXPECT_GT(fill(clip::FilesDone{1}), 0u);                    // to the last byte
  EXPECT_LE(q.queued_bytes(), kClipQueueBytes);
  EXPECT_TRUE(answers.sent_of<clip::FilesCancel>().empty());
  EXPECT_EQ(fill(clip::FilesBegin{7, 100}), 0u);
  EXPECT_EQ(fill(clip::FilesRequest{8}), 0u);
  EXPECT_EQ(fill(clip::ImageBegin{9, 1, 1, 4}), 0u);
  EXPECT_EQ(fill(clip::Text{"x"}), 0u);
  auto cancels = answers.sent_of<clip::FilesCancel>();
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0].gen, 7u);
  EXPECT_EQ(cancels[1].gen, 8u);

  // The worker takes one: a small message finds room again; a closed queue
  // drops without an answer.
  ASSERT_TRUE(q.try_recv().has_value());
  route(clip::FilesBegin{10, 100});
  EXPECT_EQ(answers.sent_of<clip::FilesCancel>().size(), 2u);
  std::optional<ClipMsg> last;
  while (auto m = q.try_recv()) last = std::move(m);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, ClipMsg(clip::FilesBegin{10, 100}));
  q.close();
  route(clip::FilesBegin{11, 100});
  EXPECT_EQ(answers.sent_of<clip::FilesCancel>().size(), 2u);
}

TEST_F(ClipAgent, ImageOfferGenRulesAndDeclaredSize) {
  w.start();
  w.queue->send(clip::ImageOffer{7, 16});
  w.queue->send(clip::ImageOffer{5, 16});        // older than the last requested
  w.queue->send(clip::ImageOffer{8, 16777217});  // over 16 MiB
  flush("x");
  auto reqs = w.sink->sent_of<clip::ImageRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].gen, 7u);

  // Declared 2x2 (16 bytes) but begun with a length of 8: the image is
  // received but not handed to the pasteboard.
  w.queue->send(clip::ImageBegin{7, 2, 2, 8});
  w.queue->send(clip::ImageChunk{7, 0, protocol::Bytes(8, 0x40)});
  flush("y");
  EXPECT_FALSE(w.fake->current_image().has_value());

  // A correct one is applied; a chunk with a wrong size is ignored.
  w.queue->send(clip::ImageOffer{9, 16});
  w.queue->send(clip::ImageBegin{9, 2, 2, 16});
  w.queue->send(clip::ImageChunk{9, 0, protocol::Bytes(17, 1)});
  w.queue->send(clip::ImageChunk{9, 0, protocol::Bytes(16, 0x80)});
  ASSERT_TRUE(wait_until([&] { return w.fake->current_image().has_value(); }));
  EXPECT_EQ(w.fake->current_image()->rgba, protocol::Bytes(16, 0x80));
}

TEST_F(ClipAgent, RelayQuotaRefusesIncomingSetOverTheCap) {
  w.quota = std::make_shared<RelayQuota>(true);
  w.quota->relayed_bytes = 150ull << 20;
  w.start();
  // 60 MiB announced: refused at FilesBegin.
  w.queue->send(clip::FilesOffer{1, 1, 60ull << 20, 1});
  w.queue->send(clip::FilesBegin{1, (60u << 20) + 30});
  // An offer that understates its archive does not get past the cap either.
  w.queue->send(clip::FilesOffer{2, 1, 10, 2});
  w.queue->send(clip::FilesBegin{2, (51u << 20)});
  flush("z");
  auto cancels = w.sink->sent_of<clip::FilesCancel>();
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0].gen, 1u);
  EXPECT_EQ(cancels[1].gen, 2u);

  // A small set fits and is counted.
  send_archive(3, archive_with("s.txt", std::string(1000, 's')), 1000);
  ASSERT_TRUE(wait_until([&] { return !w.sink->sent_of<clip::FilesDone>().empty(); }));
  EXPECT_GE(w.quota->used(), (150ull << 20) + 1000);
}

TEST_F(ClipAgent, RelayQuotaCountsBytesOfACancelledTransfer) {
  w.quota = std::make_shared<RelayQuota>(true);
  w.start();
  w.queue->send(clip::FilesOffer{1, 1, 100000, 1});
  w.queue->send(clip::FilesBegin{1, 100000});
  w.queue->send(clip::FilesChunk{1, 0, protocol::Bytes(16384, 1)});
  w.queue->send(clip::FilesChunk{1, 1, protocol::Bytes(16384, 1)});
  w.queue->send(clip::FilesChunk{1, 1, protocol::Bytes(16384, 1)});  // a repeat counts once
  w.queue->send(clip::FilesCancel{1});
  flush("c");
  EXPECT_EQ(w.quota->used(), 32768u);
  EXPECT_FALSE(fs::exists(clip_incoming_dir(w.base) / clip_archive_name(1)));
}

TEST_F(ClipAgent, RelayQuotaRefusesOutgoingSetAtRequest) {
  fs::path src = dir.path() / "src";
  fs::create_directories(src);
  {
    // 60 MiB without writing it: a sparse file.
    int fd = ::open((src / "big.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 60ll << 20), 0);
    ::close(fd);
  }
  w.quota = std::make_shared<RelayQuota>(true);
  w.quota->relayed_bytes = 150ull << 20;
  w.start();
  w.fake->copy_files({(src / "big.bin").string()});
  ASSERT_TRUE(wait_until([&] { return !w.sink->sent_of<clip::FilesOffer>().empty(); }));
  uint32_t gen = w.sink->sent_of<clip::FilesOffer>()[0].gen;
  w.queue->send(clip::FilesRequest{gen});
  ASSERT_TRUE(wait_until([&] { return !w.sink->sent_of<clip::FilesCancel>().empty(); }));
  EXPECT_TRUE(w.sink->sent_of<clip::FilesBegin>().empty());
  EXPECT_EQ(w.quota->used(), 150ull << 20);
}

TEST_F(ClipAgent, DirectPathSendsWhatTheRelayWouldRefuse) {
  fs::path src = dir.path() / "src";
  fs::create_directories(src);
  int fd = ::open((src / "big.bin").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 60ll << 20), 0);
  ::close(fd);
  w.quota->relayed_bytes = 150ull << 20;  // not relayed
  w.start();
  w.fake->copy_files({(src / "big.bin").string()});
  ASSERT_TRUE(wait_until([&] { return !w.sink->sent_of<clip::FilesOffer>().empty(); }));
  uint32_t gen = w.sink->sent_of<clip::FilesOffer>()[0].gen;
  w.queue->send(clip::FilesRequest{gen});
  ASSERT_TRUE(wait_until([&] { return !w.sink->sent_of<clip::FilesBegin>().empty(); }));
  auto begin = w.sink->sent_of<clip::FilesBegin>()[0];
  EXPECT_EQ(begin.gen, gen);
  EXPECT_GT(begin.length, 60u << 20);
  // The first window goes out: 48 chunks, no more without acknowledgements.
  ASSERT_TRUE(wait_until([&] { return w.sink->sent_of<clip::FilesChunk>().size() >= 48; }));
  w.queue->send(clip::FilesCancel{gen});
  flush("stop");
  EXPECT_TRUE(w.sink->sent_of<clip::FilesCancel>().empty());
}

TEST_F(ClipAgent, FilesRequestWithoutPendingPlanIsCancelled) {
  w.start();
  w.queue->send(clip::FilesRequest{42});
  ASSERT_TRUE(wait_until([&] { return !w.sink->sent_of<clip::FilesCancel>().empty(); }));
  EXPECT_EQ(w.sink->sent_of<clip::FilesCancel>()[0].gen, 42u);
}

TEST_F(ClipAgent, PruningAtStartKeepsTheSixtyFourNewestSets) {
  ASSERT_TRUE(ensure_private_clip_dir(w.base).has_value());
  for (int i = 0; i < 70; ++i) {
    fs::path set = clip_set_dir(w.base, 1000 + i);
    fs::create_directories(set);
    write_text(set / "f.txt", "x");
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = 1700000000 + i * 10;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (i != 3) {
      // Set 3 has no marker: its folder's time counts.
      ASSERT_TRUE(base::write_private_file(clip_marker_path(set), base::OpenMode::Truncate, "1"));
      ASSERT_EQ(::utimensat(AT_FDCWD, clip_marker_path(set).c_str(), ts, 0), 0);
    }
  }
  // Folder times: set 3's folder is the newest of all, the others' folders
  // look newer than their markers.
  for (int i = 0; i < 70; ++i) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = (i == 3) ? 1800000000 : 1750000000;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, clip_set_dir(w.base, 1000 + i).c_str(), ts, 0), 0);
  }
  w.start();
  flush("started");
  std::set<uint64_t> left;
  for (auto& e : fs::directory_iterator(w.base)) {
    if (e.path().filename() == ".incoming") continue;
    left.insert(std::stoull(e.path().filename().string(), nullptr, 16));
  }
  EXPECT_EQ(left.size(), 64u);
  // Deleted: the six oldest markers (sets 0, 1, 2, 4, 5, 6).
  for (int i : {0, 1, 2, 4, 5, 6}) EXPECT_FALSE(left.count(1000 + i)) << i;
  EXPECT_TRUE(left.count(1003));
  EXPECT_TRUE(left.count(1007));
}

TEST_F(ClipAgent, NoPasteboardEndsTheWorkerAndClosesItsQueue) {
  PasteboardOpener none = []() -> std::expected<std::shared_ptr<platform::Pasteboard>, std::string> {
    return std::unexpected(std::string("no display"));
  };
  clipboard_sync_loop(w.queue, w.sink, w.quota, none, w.base);
  EXPECT_FALSE(fs::exists(w.base));
  EXPECT_TRUE(w.queue->is_closed());

  // The session goes on routing what the agent sends: 10,000 file chunks of
  // 16 KiB (156 MiB) must not pile up anywhere.
  auto chunk = protocol::encode_clip_message(clip::FilesChunk{1, 0, protocol::Bytes(16384, 0x5A)});
  size_t before = live_heap_bytes();
  for (uint32_t i = 0; i < 10000; ++i) route_clip_message(*w.queue, chunk);
  EXPECT_EQ(w.queue->size(), 0u);
  EXPECT_LT(live_heap_bytes(), before + (4u << 20));
}

TEST_F(ClipAgent, AWorkerThatThrowsClosesItsQueue) {
  // Throws at the worker's first look.
  struct Throwing final : platform::Pasteboard {
    int64_t pasteboard_change_count() override { return 0; }
    bool has_file_urls() override { throw std::runtime_error("pasteboard gone"); }
    std::optional<std::vector<std::string>> read_pasteboard_file_urls() override { return std::nullopt; }
    std::expected<std::string, std::string> read_pasteboard_string() override { return std::string(); }
    std::optional<platform::PasteboardImage> read_pasteboard_image() override { return std::nullopt; }
    bool write_pasteboard_string(std::string_view) override { return false; }
    bool write_pasteboard_image(const platform::PasteboardImage&) override { return false; }
    bool write_pasteboard_file_urls(const std::vector<std::string>&) override { return false; }
  };
  auto pb = std::make_shared<Throwing>();
  PasteboardOpener open = [pb]() -> std::expected<std::shared_ptr<platform::Pasteboard>, std::string> { return pb; };
  EXPECT_THROW(clipboard_sync_loop(w.queue, w.sink, w.quota, open, w.base), std::runtime_error);
  EXPECT_TRUE(w.queue->is_closed());
  route_clip_message(*w.queue, protocol::encode_clip_message(clip::Text{"dropped"}));
  EXPECT_EQ(w.queue->size(), 0u);
}

// The fake pasteboard, with a local copy made right after one of the worker's
// writes, before the worker goes on: the user copying at that very moment.
class CopyAfterWrite final : public platform::Pasteboard {
 public:
  explicit CopyAfterWrite(std::shared_ptr<platform::fake::FakePasteboard> fake) : fake_(std::move(fake)) {}
  void copy_after_next_write(std::string text) {
    std::lock_guard lk(mu_);
    pending_ = std::move(text);
  }

  int64_t pasteboard_change_count() override { return fake_->pasteboard_change_count(); }
  bool has_file_urls() override { return fake_->has_file_urls(); }
  std::optional<std::vector<std::string>> read_pasteboard_file_urls() override {
    return fake_->read_pasteboard_file_urls();
  }
  std::expected<std::string, std::string> read_pasteboard_string() override { return fake_->read_pasteboard_string(); }
  std::optional<platform::PasteboardImage> read_pasteboard_image() override { return fake_->read_pasteboard_image(); }
  bool write_pasteboard_string(std::string_view text) override {
    return then_copy(fake_->write_pasteboard_string(text));
  }
  bool write_pasteboard_image(const platform::PasteboardImage& image) override {
    return then_copy(fake_->write_pasteboard_image(image));
  }
  bool write_pasteboard_file_urls(const std::vector<std::string>& paths) override {
    return then_copy(fake_->write_pasteboard_file_urls(paths));
  }

 private:
  bool then_copy(bool ok) {
    std::optional<std::string> text;
    {
      std::lock_guard lk(mu_);
      text.swap(pending_);
    }
    if (text) fake_->copy_text(*text);
    return ok;
  }
  std::shared_ptr<platform::fake::FakePasteboard> fake_;
  std::mutex mu_;
  std::optional<std::string> pending_;
};

TEST_F(ClipAgent, ALocalCopyRightAfterTheWorkersOwnWriteIsSent) {
  auto pb = std::make_shared<CopyAfterWrite>(w.fake);
  w.pasteboard = pb;
  w.start();
  ASSERT_TRUE(wait_until([&] { return w.fake->change_count_reads() > 0; }));
  struct Case {
    const char* what;
    std::function<void()> agent_sends;
  } cases[] = {
      {"text", [&] { w.queue->send(clip::Text{"from the agent"}); }},
      {"image",
       [&] {
         w.queue->send(clip::ImageOffer{3, 16});
         w.queue->send(clip::ImageBegin{3, 2, 2, 16});
         w.queue->send(clip::ImageChunk{3, 0, protocol::Bytes(16, 0x33)});
       }},
      {"files", [&] { send_archive(4, archive_with("f.txt", "file"), 4); }},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string copied = std::string("copied right after the ") + c.what;
    pb->copy_after_next_write(copied);
    c.agent_sends();
    ASSERT_TRUE(wait_until([&] {
      auto texts = w.sink->sent_of<clip::Text>();
      return texts.size() > sent && texts.back().text == copied;
    }));
    ++sent;
    EXPECT_EQ(w.fake->current_text(), copied);
  }
}

TEST_F(ClipAgent, FilesCopiedBeforeTheSessionAreNotOffered) {
  fs::path src = dir.path() / "src";
  write_text(src / "old.txt", "old");
  w.fake->copy_files({(src / "old.txt").string()});
  w.start();
  flush("started");
  // The pasteboard still holds the same files after a change: not offered.
  w.fake->copy_files({(src / "old.txt").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // at least one poll
  w.fake->copy_text("t");
  ASSERT_TRUE(wait_until([&] { return !w.sink->sent_of<clip::Text>().empty(); }));
  EXPECT_TRUE(w.sink->sent_of<clip::FilesOffer>().empty());
}

}  // namespace
}  // namespace drovane::target::cliptest
