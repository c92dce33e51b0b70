/*
 * Tests the file message codec. Each tag round-trips with its own tag byte, layouts are checked
 * byte for byte as big-endian with u32-length strings, malformed input decodes to nothing,
 * trailing bytes are ignored, and booleans take any nonzero byte. Small helpers build the expected
 * bytes by hand.
 */
#include <gtest/gtest.h>

#include "drovane/protocol/file_msg.h"

using namespace drovane::protocol;
using Bytes = std::vector<uint8_t>;

namespace {

// Each int is cut to its low byte, so 255 gives 0xFF.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Mirrors the codec's text layout: a big-endian u32 length, then the raw bytes.
Bytes str(const std::string& s) {
  uint32_t n = s.size();
  return cat(B({int(n >> 24), int(n >> 16 & 255), int(n >> 8 & 255), int(n & 255)}), Bytes(s.begin(), s.end()));
}

// Request ids run one above the tags, so a swap of id and tag shows up in the round trip.
std::vector<FileMessage> one_of_each() {
  using namespace file;
  return {
      {1, ListDir{"/Users/김"}},
      {2, DirListing{{{"a", true, 0, 0}, {"b.txt", false, 1ull << 40, 1700000000}}}},
      {3, Download{"/x"}},
      {4, UploadBegin{"/y", 0x0102030405060708ull}},
      {5, DownloadBegin{12345}},
      {6, Chunk{7, Bytes{1, 2, 3}}},
      {7, TransferEnd{}},
      {8, ChunkAck{0xFFFFFFFFu}},
      {9, ErrorText{"io error: 절대 경로가 아님: Users"}},
      {10, ListRoots{}},
      {11, Roots{{"/"}}},
      {12, Delete{"/d"}},
      {13, Rename{"/r", "new"}},
      {14, MakeFolder{"/m"}},
      {15, Move{"/a", "/b"}},
      {16, Copy{"/c", "/d"}},
      {17, Done{}},
      {18, UserFolder{6}},
      {19, UserFolderPath{3, "/home/u/Downloads"}},
      {20, OpenFolder{"/o"}},
  };
}

}  // namespace

// Position in the list is the tag, because one_of_each follows the variant's alternative order.
TEST(FileMsg, EveryTagRoundTripsWithItsOwnTagByte) {
  auto all = one_of_each();
  for (size_t tag = 0; tag < all.size(); ++tag) {
    auto bytes = encode_file_message(all[tag]);
    ASSERT_EQ(bytes.at(0), tag);
    auto back = decode_file_message(bytes);
    ASSERT_TRUE(back) << "tag " << tag;
    EXPECT_EQ(*back, all[tag]) << "tag " << tag;
  }
}

TEST(FileMsg, LayoutIsBigEndianWithU32Lengths) {
  // Tag 0 for ListDir, then the id bytes 1, 2, 3, 4, then the length-prefixed path.
  EXPECT_EQ(encode_file_message({0x01020304, file::ListDir{"/a"}}), cat(B({0, 1, 2, 3, 4}), str("/a")));
  // Tag 5, id 9, chunk index 258 as 0, 0, 1, 2, then a one-byte data block.
  EXPECT_EQ(encode_file_message({9, file::Chunk{258, Bytes{0xAA}}}), B({5, 0, 0, 0, 9, 0, 0, 1, 2, 0, 0, 0, 1, 0xAA}));
  EXPECT_EQ(encode_file_message({1, file::DirListing{{{"n", true, 2, 3}}}}),
            cat(cat(B({1, 0, 0, 0, 1, 0, 0, 0, 1}), str("n")), B({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3})));
  // A bodiless message is just the tag byte and the id.
  EXPECT_EQ(encode_file_message({2, file::Done{}}), B({16, 0, 0, 0, 2}));
  // Kind 6 is accepted, and an empty path is written as a zero length.
  EXPECT_EQ(encode_file_message({2, file::UserFolderPath{6, ""}}), B({18, 0, 0, 0, 2, 6, 0, 0, 0, 0}));
}

TEST(FileMsg, MalformedMessagesDecodeToNothing) {
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"tag above 19", B({20, 0, 0, 0, 1})},
      {"tag 255", B({255, 0, 0, 0, 1})},
      {"short request id", B({9, 0, 0, 1})},
      {"missing path", B({0, 0, 0, 0, 1})},
      {"path longer than message", cat(B({0, 0, 0, 0, 1, 0, 0, 0, 5}), Bytes{'/', 'a'})},
      {"invalid UTF-8 path", cat(B({0, 0, 0, 0, 1, 0, 0, 0, 2}), B({'/', 0xFF}))},
      {"overlong UTF-8", cat(B({0, 0, 0, 0, 1, 0, 0, 0, 3}), B({'/', 0xC0, 0xAF}))},
      {"surrogate in UTF-8", cat(B({11, 0, 0, 0, 1, 0, 0, 0, 4}), B({'/', 0xED, 0xA0, 0x80}))},
      {"truncated UTF-8", cat(B({11, 0, 0, 0, 1, 0, 0, 0, 2}), B({'/', 0xE2}))},
      {"kind 7", B({17, 0, 0, 0, 1, 7})},
      {"kind 7 in answer", cat(B({18, 0, 0, 0, 1, 7}), str("/"))},
      {"missing kind", B({17, 0, 0, 0, 1})},
      {"upload without size", cat(B({3, 0, 0, 0, 1}), str("/a"))},
      {"short chunk data", B({5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 1, 2})},
      {"short ack", B({7, 0, 0, 0, 1, 0, 0})},
      {"rename without new name", cat(B({12, 0, 0, 0, 1}), str("/a"))},
      {"copy without target", cat(B({15, 0, 0, 0, 1}), str("/a"))},
      {"listing count beyond entries", B({1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"roots count beyond entries", B({10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, '/'})},
  };
  // Each case must fail on its own; the case name shows which one did not.
  for (auto& c : cases) EXPECT_FALSE(decode_file_message(c.bytes)) << c.what;
}

TEST(FileMsg, BytesAfterTheLastFieldAreIgnoredAndBooleansTakeAnyNonZero) {
  // Tag 6 (TransferEnd) has no body, so the two trailing bytes are ignored.
  auto m = decode_file_message(B({6, 0, 0, 0, 3, 0xDE, 0xAD}));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (FileMessage{3, file::TransferEnd{}}));
  auto l = decode_file_message(
      cat(cat(B({1, 0, 0, 0, 1, 0, 0, 0, 1}), str("x")), B({7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
  ASSERT_TRUE(l);
  EXPECT_TRUE(std::get<file::DirListing>(l->body).entries.at(0).folder);
  // A zero-length path is accepted as an empty text.
  EXPECT_TRUE(decode_file_message(cat(B({0, 0, 0, 0, 1}), str(""))));  // empty text is valid
}
