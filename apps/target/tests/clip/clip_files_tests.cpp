// Hashes, gathering a selection, the outgoing archive, the clipboard folder
// and unpacking, each on its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "clip/clip_hash.h"
#include "clip_test_util.h"
#include "drovane/base/channel.h"

namespace drovane::target::cliptest {
namespace {

using protocol::Bytes;
using protocol::ClipEntryKind;

using drovane::testing::read_text;
using drovane::testing::write_text;

// finish() can be read between updates without ending the hash: the first object is checked empty
// and then after "a", and a second one after "foobar", against fixed expected values.
TEST(ClipHash, Fnv1aKnownValues) {
  Fnv1a64 h;
  EXPECT_EQ(h.finish(), 0xcbf29ce484222325ull);
  h.update(std::string_view("a"));
  EXPECT_EQ(h.finish(), 0xaf63dc4c8601ec8cull);
  Fnv1a64 f;
  f.update(std::string_view("foobar"));
  EXPECT_EQ(f.finish(), 0x85944171f73967e8ull);
}

// Width and height each enter as eight little-endian bytes, followed by the pixels; for 1×1 that
// is the le array followed by px.
TEST(ClipHash, ImageHashCoversSizeAsLittleEndianThenPixels) {
  Bytes px{1, 2, 3, 4};
  Fnv1a64 h;
  uint8_t le[16] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  h.update(le);
  h.update(px);
  EXPECT_EQ(hash_clip_image(1, 1, px), h.finish());
  // Same bytes, other shape: another hash.
  EXPECT_NE(hash_clip_image(1, 1, Bytes(8, 0)), hash_clip_image(2, 1, Bytes(8, 0)));
}

// siphash64 takes the compression and finalization round counts first; 2 and 4 select SipHash-2-4
// for the reference vectors.
TEST(ClipHash, SipHashMatchesTheReferenceVectors) {
  // SipHash-2-4 reference: key 00..0f; empty message and message 00..0e.
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(siphash64(2, 4, key, {}), 0x726fdb47dd0e0e31ull);
  Bytes msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(siphash64(2, 4, key, msg), 0xa129ca6149be45e5ull);
}

// The message is the path count as eight little-endian bytes (2 gives 02 and seven zeros), then
// each path followed by a 0xFF byte, hashed with SipHash-1-3 under the static key.
TEST(ClipHash, FileListHashIsSipHash13OverCountAndTerminatedPaths) {
  std::vector<std::string> paths{"/a", "/bc"};
  Bytes msg{2, 0, 0, 0, 0, 0, 0, 0, '/', 'a', 0xFF, '/', 'b', 'c', 0xFF};
  static const uint8_t zero[16] = {};
  EXPECT_EQ(hash_clip_file_list(paths), siphash64(1, 3, zero, msg));
  // The terminator keeps different splits apart.
  EXPECT_NE(hash_clip_file_list({"/ab", "/c"}), hash_clip_file_list({"/a", "/bc"}));
  // An empty list hashes only a count of 0, while a list holding one empty path hashes a count of
  // 1 plus one terminator.
  EXPECT_NE(hash_clip_file_list({}), hash_clip_file_list({""}));
}

// The expected hash is the entry count, then for each entry a kind byte (1 for the folder, 0 for
// the file here), the name length, the name and the size, then each mtime; source paths do not
// enter it.
TEST(ClipHash, OfferHashLayout) {
  ClipFilePlan plan;
  plan.entries = {{ClipEntryKind::Folder, "d", 0}, {ClipEntryKind::File, "d/f", 5}};
  plan.sources = {"/x/d/f"};
  plan.mtimes = {1700000000};
  plan.total = 5;
  Fnv1a64 h;
  h.update_u64_le(2);
  h.update_u8(1);
  h.update_u64_le(1);
  h.update(std::string_view("d"));
  h.update_u64_le(0);
  h.update_u8(0);
  h.update_u64_le(3);
  h.update(std::string_view("d/f"));
  h.update_u64_le(5);
  h.update_u64_le(1700000000);
  EXPECT_EQ(clip_offer_hash(plan), h.finish());
  // A changed mtime alone changes the offer hash, so a file edited in place still gives a new
  // offer.
  plan.mtimes[0] += 1;
  EXPECT_NE(clip_offer_hash(plan), h.finish());
}

// Gens run from 1 up to 2147483647 and then wrap to 1, so 0 is never produced.
TEST(ClipGen, WrapsToOneAfterTheLargest) {
  EXPECT_EQ(next_clip_gen(0), 1u);
  EXPECT_EQ(next_clip_gen(41), 42u);
  EXPECT_EQ(next_clip_gen(2147483646), 2147483647u);
  EXPECT_EQ(next_clip_gen(2147483647), 1u);
}

// Builds a tree with nested files, an empty folder, a file link, a link to a folder above it, and
// a FIFO; only real folders and regular files may appear in the plan.
TEST(CollectClipFiles, FolderTreeNamedBelowItsOwnNameAndLinksSkipped) {
  TempDir dir;
  fs::path top = dir.path() / "top";
  write_text(top / "b.txt", "bb");
  write_text(top / "a" / "deep.txt", "deep");
  fs::create_directories(top / "empty");
  write_text(dir.path() / "outside.txt", "secret");
  fs::create_symlink(dir.path() / "outside.txt", top / "link.txt");
  fs::create_directory_symlink(dir.path(), top / "loop");
  ::mkfifo((top / "fifo").c_str(), 0600);

  ClipFilePlan plan;
  ASSERT_TRUE(collect_clip_files(plan, top, "top").has_value());
  std::vector<std::string> names;
  for (const auto& e : plan.entries) names.push_back(e.name);
  // Names start with the name given, not the disk path, and each folder comes before its contents.
  EXPECT_EQ(names, (std::vector<std::string>{"top", "top/a", "top/a/deep.txt", "top/b.txt", "top/empty"}));
  EXPECT_EQ(plan.entries[0].kind, ClipEntryKind::Folder);
  EXPECT_EQ(plan.entries[2].size, 4u);
  // The total is 4 + 2 bytes; sources and mtimes hold only files, in the same order as the file
  // entries.
  EXPECT_EQ(plan.total, 6u);
  EXPECT_EQ(plan.file_count(), 2u);
  ASSERT_EQ(plan.sources.size(), 2u);
  EXPECT_EQ(plan.sources[0], top / "a" / "deep.txt");
  EXPECT_GT(plan.mtimes[0], 0u);

  // A link at the top is skipped as well.
  ClipFilePlan by_link;
  // A link given as the top item still succeeds but adds nothing.
  ASSERT_TRUE(collect_clip_files(by_link, top / "link.txt", "link.txt").has_value());
  EXPECT_TRUE(by_link.entries.empty());
}

// The plan accumulates across calls; the files are sparse, so 2 GiB of size needs almost no disk.
TEST(CollectClipFiles, TotalOverTwoGibibytesFailsAndMissingPathFails) {
  TempDir dir;
  for (const char* n : {"big1", "big2"}) {
    int fd = ::open((dir.path() / n).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);  // 1 GiB each, sparse
    ::close(fd);
  }
  ClipFilePlan plan;
  ASSERT_TRUE(collect_clip_files(plan, dir.path() / "big1", "big1").has_value());
  ASSERT_TRUE(collect_clip_files(plan, dir.path() / "big2", "big2").has_value());
  EXPECT_EQ(plan.total, 2147483648ull);  // exactly 2 GiB is allowed
  write_text(dir.path() / "one", "1");
  // One more byte on top of exactly 2147483648 goes over the limit, so the call fails.
  EXPECT_FALSE(collect_clip_files(plan, dir.path() / "one", "one").has_value());
  ClipFilePlan other;
  EXPECT_FALSE(collect_clip_files(other, dir.path() / "missing", "missing").has_value());
}

// Collects pieces until none is left, then checks that another call still returns nothing once the
// source has ended.
std::string drain(ClipArchiveSource& src, std::vector<size_t>* sizes = nullptr) {
  std::string all;
  while (auto piece = next_clip_archive_chunk(src)) {
    if (sizes) sizes->push_back(piece->size());
    all.append(piece->begin(), piece->end());
  }
  EXPECT_FALSE(next_clip_archive_chunk(src).has_value());
  return all;
}

TEST(ClipArchive, ListThenFilesInSixteenKibibytePieces) {
  TempDir dir;
  std::string one(20000, 'a'), two(12000, 'b');
  write_text(dir.path() / "1", one);
  write_text(dir.path() / "2", two);
  Bytes list{'L', 'I', 'S', 'T'};
  ClipArchiveSource src(list, {20000, 12000}, {dir.path() / "1", dir.path() / "2"});
  std::vector<size_t> sizes;
  std::string all = drain(src, &sizes);
  EXPECT_EQ(all, "LIST" + one + two);
  // 4 + 20000 + 12000 = 32004 bytes: one full 16384-byte piece, then 15620.
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 15620}));
}

TEST(ClipArchive, ShrunkOrMissingFilesArePaddedWithZeros) {
  TempDir dir;
  write_text(dir.path() / "shrunk", "abc");
  write_text(dir.path() / "grown", "0123456789");
  ClipArchiveSource src({}, {8, 5, 4}, {dir.path() / "shrunk", dir.path() / "missing", dir.path() / "grown"});
  std::string all = drain(src);
  // Sizes come from the given list, not from the disk: "shrunk" is padded to 8, "missing" becomes
  // 5 zeros, and "grown" is cut to 4.
  EXPECT_EQ(all, std::string("abc\0\0\0\0\0", 8) + std::string(5, '\0') + "0123");
}

TEST(ClipArchive, ExactMultipleOfThePieceSizeEndsWithoutAnEmptyPiece) {
  TempDir dir;
  write_text(dir.path() / "f", std::string(16384 * 2 - 4, 'x'));
  // 4 + 32764 = 32768, which is exactly two pieces.
  ClipArchiveSource src(Bytes{1, 2, 3, 4}, {16384 * 2 - 4}, {dir.path() / "f"});
  std::vector<size_t> sizes;
  drain(src, &sizes);
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384}));
}

TEST(ClipFolder, NamesAndPlaces) {
  // Under a TMPDIR of the test's own: without one the app would make its
  // per-user folder in /tmp, and that folder outlives the test.
  TempDir dir;
  const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(clip_base_dir(), dir.path() / "drovane_clip");
  // Puts TMPDIR back as it was, treating an empty saved value as unset.
  saved.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", saved.c_str(), 1);
  // Archive names are gens in eight hex digits; set folders are hashes in sixteen.
  EXPECT_EQ(clip_archive_name(0x2a), "0000002a.dcf");
  EXPECT_EQ(clip_set_dir("/b", 0xabcull).filename(), "0000000000000abc");
  EXPECT_EQ(clip_incoming_dir("/b"), fs::path("/b/.incoming"));
  EXPECT_EQ(clip_marker_path("/b/s"), fs::path("/b/s/.drovane_complete"));
}

TEST(ClipFolder, PrivateFolderIsCreatedRepairedOrRefused) {
  TempDir dir;
  fs::path base = dir.path() / "drovane_clip";
  ASSERT_TRUE(ensure_private_clip_dir(base).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(base.c_str(), &st), 0);
  // A new folder gets mode 0700; a folder opened up to 0777 is set back to 0700; a link, a file,
  // or (only as root) a folder owned by uid 65534 is refused.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
  ASSERT_TRUE(ensure_private_clip_dir(base).has_value());
  ASSERT_EQ(::lstat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::path link = dir.path() / "link_clip";
  fs::create_directory_symlink(elsewhere, link);
  EXPECT_FALSE(ensure_private_clip_dir(link).has_value());

  fs::path file = dir.path() / "file_clip";
  write_text(file, "x");
  EXPECT_FALSE(ensure_private_clip_dir(file).has_value());

  fs::path foreign = dir.path() / "foreign_clip";
  fs::create_directory(foreign);
  // Giving the folder to another owner needs root, so this case runs only as root.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ensure_private_clip_dir(foreign).has_value());
  }
}

TEST(ClipFolder, EachUserHasAFolderOfTheirOwnWhenTmpdirIsUnset) {
  // $TMPDIR, when set, is the user's own temporary folder.
  setenv("TMPDIR", "/some/where", 1);
  EXPECT_EQ(clip_base_dir(), fs::path("/some/where/drovane_clip"));
  unsetenv("TMPDIR");
  // With TMPDIR unset, the folder is /tmp/drovane-<euid>, which clip_base_dir creates with mode
  // 0700 and the caller as owner.
  auto own = fs::path("/tmp") / fmt::format("drovane-{}", ::geteuid());
  // The app keeps that folder; the test leaves /tmp as it found it.
  const bool own_was_there = fs::exists(own);
  EXPECT_EQ(clip_base_dir(), own / "drovane_clip");
  struct stat st {};
  const int found = ::lstat(own.c_str(), &st);
  std::error_code ec;
  // The folder is removed before the assertions, so even a failing check leaves /tmp as it was.
  if (!own_was_there) fs::remove_all(own, ec);
  ASSERT_EQ(found, 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A shared folder like /tmp: every user gets, and can use, a folder of
  // their own; a name planted by someone else is refused, not followed.
  // (Made in /var/tmp, which every user can pass through; /tmp may not be.)
  const drovane::testing::TempFolder top("drovane-cliptest", "/var/tmp");
  const std::string tmpl = top.path().string();
  fs::path shared = fs::path(tmpl) / "tmp";
  fs::create_directory(shared);
  ::chmod(tmpl.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  // With no TMPDIR value, the per-user folder is made under `shared` in the same way as under
  // /tmp.
  auto mine = clip_base_dir_for(std::nullopt, shared);
  ASSERT_TRUE(mine.has_value()) << mine.error();
  ASSERT_TRUE(ensure_private_clip_dir(*mine).has_value());
  // Only root can switch to another user, so the two-user cases run only as root.
  if (::geteuid() == 0) {
    // Another user on the same machine, with the first one's folder in place.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child exits with 2 if it cannot switch to uid/gid 65534 and with 1 if it gets no
      // folder, gets the parent's folder, or cannot make it private.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto theirs = clip_base_dir_for(std::nullopt, shared);
      bool ok = theirs && *theirs != *mine && ensure_private_clip_dir(*theirs).has_value();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::is_directory(shared / "drovane-65534" / "drovane_clip"));
    fs::remove_all(shared / "drovane-65534");
    // Made first by another user: refused.
    fs::path squatted = shared / fmt::format("drovane-{}", ::geteuid());
    fs::remove_all(squatted);
    fs::create_directory(squatted);
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
    // A folder with this user's name but owned by another uid is refused.
    EXPECT_FALSE(clip_base_dir_for(std::nullopt, shared).has_value());
    fs::remove_all(squatted);
  }
  fs::path planted = shared / fmt::format("drovane-{}", ::geteuid());
  fs::remove_all(planted);
  fs::create_directory_symlink(fs::path(tmpl), planted);
  // A link planted under this user's name is refused rather than followed; this case runs for any
  // user.
  EXPECT_FALSE(clip_base_dir_for(std::nullopt, shared).has_value());
}

Bytes archive_of(const std::vector<protocol::ClipFileEntry>& entries, const std::string& contents) {
  // An archive is the encoded entry list followed directly by every file's bytes, in entry order.
  Bytes a = protocol::encode_clip_file_list(entries);
  a.insert(a.end(), contents.begin(), contents.end());
  return a;
}

void put(const fs::path& p, const Bytes& b) { drovane::testing::write_bytes(p, b); }

TEST(UnpackClipArchive, CreatesEntriesInOrderAndWritesTheMarker) {
  TempDir dir;
  fs::path archive = dir.path() / "a.dcf";
  put(archive, archive_of({{ClipEntryKind::Folder, "d", 0},
                           {ClipEntryKind::File, "d/x/f.txt", 3},
                           {ClipEntryKind::File, "g.txt", 2},
                           {ClipEntryKind::Folder, "d/empty", 0}},
                          "abcde"));
  fs::path set = dir.path() / "set";
  fs::create_directories(set / "stale");  // an earlier folder of that name goes
  // The top items are each first path component, listed once, in order of first appearance.
  auto tops = unpack_clip_archive(archive, set);
  ASSERT_TRUE(tops.has_value()) << tops.error();
  EXPECT_EQ(*tops, (std::vector<std::string>{"d", "g.txt"}));
  EXPECT_EQ(read_text(set / "d" / "x" / "f.txt"), "abc");
  EXPECT_EQ(read_text(set / "g.txt"), "de");
  EXPECT_TRUE(fs::is_directory(set / "d" / "empty"));
  // Whatever was already in the set folder is gone after unpacking.
  EXPECT_FALSE(fs::exists(set / "stale"));
  EXPECT_EQ(read_text(clip_marker_path(set)), "1");
  EXPECT_EQ(clip_set_top_items(set), (std::vector<std::string>{"d", "g.txt"}));
}

TEST(UnpackClipArchive, RefusedArchivesLeaveNoMarker) {
  struct Case {
    const char* what;
    Bytes archive;
  };
  Bytes bad_magic = archive_of({{ClipEntryKind::File, "f", 1}}, "x");
  bad_magic[0] = 'X';
  std::vector<Case> cases{
      {"short contents", archive_of({{ClipEntryKind::File, "f", 10}}, "abc")},
      {"bad magic", bad_magic},
      {"dot-dot", archive_of({{ClipEntryKind::File, "../f", 1}}, "x")},
      {"absolute", archive_of({{ClipEntryKind::File, "/f", 1}}, "x")},
      {"drive", archive_of({{ClipEntryKind::File, "c:f", 1}}, "x")},
      {"empty component", archive_of({{ClipEntryKind::File, "a//f", 1}}, "x")},
      {"backslash", archive_of({{ClipEntryKind::File, "a\\f", 1}}, "x")},
      {"file then folder below it", archive_of({{ClipEntryKind::File, "a", 1}, {ClipEntryKind::File, "a/b", 1}}, "xy")},
      {"empty archive", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path archive = dir.path() / "a.dcf";
    put(archive, c.archive);
    fs::path set = dir.path() / "set";
    auto r = unpack_clip_archive(archive, set);
    EXPECT_FALSE(r.has_value()) << c.what;
    EXPECT_FALSE(fs::exists(clip_marker_path(set))) << c.what;
    // Nothing may be written beside the set folder, and the marker must not exist, so a refused
    // archive never looks complete.
    EXPECT_FALSE(fs::exists(dir.path() / "f")) << c.what;
  }
}

TEST(ApplyReceivedFiles, PlacesTopItemsReusesCompletedSetsAndDeletesTheArchive) {
  TempDir dir;
  fs::path base = dir.path() / "clip";
  ASSERT_TRUE(ensure_private_clip_dir(base).has_value());
  platform::fake::FakePasteboard pb;
  fs::path archive = dir.path() / "1.dcf";
  put(archive, archive_of({{ClipEntryKind::File, "f.txt", 2}}, "hi"));
  // The result is the file-list hash of the placed top paths, and the archive is deleted
  // afterwards.
  auto h = apply_received_files(pb, base, 1, 0x1234, archive, true);
  ASSERT_TRUE(h.has_value());
  fs::path placed = clip_set_dir(base, 0x1234) / "f.txt";
  ASSERT_TRUE(pb.current_files().has_value());
  EXPECT_EQ(*pb.current_files(), std::vector<std::string>{placed.string()});
  EXPECT_EQ(*h, hash_clip_file_list({placed.string()}));
  EXPECT_FALSE(fs::exists(archive));

  // Same hash again: the completed folder is used as it is.
  put(archive, archive_of({{ClipEntryKind::File, "other.txt", 2}}, "yo"));
  // The set for 0x1234 already has its marker, so the new archive is not unpacked and the same
  // hash comes back.
  auto again = apply_received_files(pb, base, 2, 0x1234, archive, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *h);
  EXPECT_FALSE(fs::exists(clip_set_dir(base, 0x1234) / "other.txt"));

  // Without an offer hash the gen names the folder.
  put(archive, archive_of({{ClipEntryKind::File, "g.txt", 1}}, "g"));
  // With no offer hash, the set folder is named after gen 7.
  ASSERT_TRUE(apply_received_files(pb, base, 7, std::nullopt, archive, true).has_value());
  EXPECT_TRUE(fs::exists(clip_set_dir(base, 7) / "g.txt"));

  // A failed unpack places nothing and still deletes the archive.
  int writes = pb.writes();
  put(archive, archive_of({{ClipEntryKind::File, "../g.txt", 1}}, "g"));
  EXPECT_FALSE(apply_received_files(pb, base, 8, 0x99, archive, true).has_value());
  // The pasteboard write count is unchanged, so a failed unpack writes nothing to the pasteboard.
  EXPECT_EQ(pb.writes(), writes);
  EXPECT_FALSE(fs::exists(archive));
}

TEST(ApplyReceivedImage, WritesOnlyConsistentImagesAndReturnsTheReadBackHash) {
  platform::fake::FakePasteboard pb;
  // The fake pasteboard flips the first byte of every image it stores, so the read-back differs
  // from the input.
  pb.set_image_transform([](platform::PasteboardImage& i) { i.rgba[0] ^= 0xff; });
  Bytes px(2 * 3 * 4, 0x10);
  uint64_t back = apply_received_image(pb, 2, 3, px);
  ASSERT_TRUE(pb.current_image().has_value());
  auto got = *pb.current_image();
  // The returned hash is of what the pasteboard holds after writing, not of the pixels that were
  // sent.
  EXPECT_EQ(back, hash_clip_image(2, 3, got.rgba));
  EXPECT_NE(back, hash_clip_image(2, 3, px));

  platform::fake::FakePasteboard pb2;
  // 2 × 3 × 4 needs 24 bytes, so 23 is refused with 0, as are an overflowing size and 0 × 0; none
  // of them reaches the pasteboard.
  EXPECT_EQ(apply_received_image(pb2, 2, 3, Bytes(23, 0)), 0u);
  EXPECT_EQ(apply_received_image(pb2, 0x80000000u, 0x80000000u, Bytes(16, 0)), 0u);  // w*h*4 overflows 32 bits
  EXPECT_EQ(apply_received_image(pb2, 0, 0, Bytes()), 0u);
  EXPECT_EQ(pb2.writes(), 0);
  pb2.set_writes_fail(true);
  // A failing pasteboard write also returns 0.
  EXPECT_EQ(apply_received_image(pb2, 1, 1, Bytes(4, 1)), 0u);
}

}  // namespace
}  // namespace drovane::target::cliptest

namespace drovane::target::cliptest {
namespace {

TEST(RouteClipMessage, QueuesDecodedMessagesAndDropsTheRest) {
  ClipQueue q;
  // Only decodable messages are queued: empty input, kind 15, and text that is not UTF-8 are
  // dropped; once the queue is closed, even a valid message is dropped.
  route_clip_message(q, protocol::encode_clip_message(protocol::clip::FilesDone{3}));
  route_clip_message(q, Bytes{});
  route_clip_message(q, Bytes{15, 0, 0, 0, 0});
  route_clip_message(q, Bytes{0, 0, 0, 0, 2, 0xC3, 0x28});  // Text that is not UTF-8
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(std::get<protocol::clip::FilesDone>(*q.try_recv()).gen, 3u);
  q.close();
  route_clip_message(q, protocol::encode_clip_message(protocol::clip::FilesDone{4}));  // closed: dropped
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace drovane::target::cliptest
