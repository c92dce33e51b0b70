/*
 * Tests the clip message codec and the clip file list. They cover round trips where the tag byte
 * equals the message's list position, exact big-endian layouts, refusal of malformed or truncated
 * messages, tolerance of trailing bytes, the file list layout, refused lists, and the entry name
 * rules. The file list reader is fed by a callback that copies from a buffer and fails once too
 * few bytes remain.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "drovane/protocol/clip_msg.h"

namespace drovane::protocol {
namespace {

// The list order is tag order; the round-trip test relies on position i encoding with tag i.
std::vector<ClipMsg> one_of_each() {
  return {clip::Text{"안녕 clip"},
          clip::ImageOffer{7, 16777216},
          clip::ImageRequest{7},
          clip::ImageBegin{7, 640, 480, 640 * 480 * 4},
          clip::ImageChunk{7, 3, Bytes{1, 2, 3}},
          clip::ImageEnd{7},
          clip::ImageChunkAck{7, 3},
          clip::FilesOffer{8, 2, 0x1'0000'0001ull, 0xfedcba9876543210ull},
          clip::FilesRequest{8},
          clip::FilesBegin{8, 123456},
          clip::FilesChunk{8, 9, Bytes(16384, 0xab)},
          clip::FilesEnd{8},
          clip::FilesChunkAck{8, 9},
          clip::FilesCancel{8},
          clip::FilesDone{8}};
}

TEST(ClipMsg, EveryTagRoundTripsAndTagIsTheFirstByte) {
  auto all = one_of_each();
  ASSERT_EQ(all.size(), 15u);
  for (size_t i = 0; i < all.size(); ++i) {
    Bytes enc = encode_clip_message(all[i]);
    ASSERT_FALSE(enc.empty());
    EXPECT_EQ(enc[0], i);
    auto dec = decode_clip_message(enc);
    ASSERT_TRUE(dec.has_value()) << "tag " << i;
    EXPECT_EQ(*dec, all[i]) << "tag " << i;
  }
}

TEST(ClipMsg, FieldsAreBigEndian) {
  // Tag 7 comes first, then the u32 fields 0x01020304 and 5, then both u64 values, each most
  // significant byte first.
  Bytes enc = encode_clip_message(clip::FilesOffer{0x01020304, 5, 0x0A0B0C0D0E0F1011ull, 0x2122232425262728ull});
  Bytes want{7,    1,    2,    3,    4,    0,    0,    0,    5,    0x0A, 0x0B, 0x0C, 0x0D,
             0x0E, 0x0F, 0x10, 0x11, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
  EXPECT_EQ(enc, want);
  Bytes chunk = encode_clip_message(clip::ImageChunk{1, 2, Bytes{9, 8}});
  // Tag 4, u32 1, u32 2, then the data as a u32 length 2 followed by its bytes.
  EXPECT_EQ(chunk, (Bytes{4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 9, 8}));
  // Text is tag 0 followed by a u32 length and the raw bytes.
  EXPECT_EQ(encode_clip_message(clip::Text{"ab"}), (Bytes{0, 0, 0, 0, 2, 'a', 'b'}));
}

TEST(ClipMsg, MalformedMessagesGiveNothing) {
  EXPECT_FALSE(decode_clip_message({}));
  // Tag 15 is one past the fifteen messages above.
  Bytes unknown{15, 0, 0, 0, 1};
  EXPECT_FALSE(decode_clip_message(unknown));
  // A two-byte lead is followed by a byte that is not a continuation, so the text is refused.
  Bytes bad_utf8{0, 0, 0, 0, 2, 0xC3, 0x28};
  EXPECT_FALSE(decode_clip_message(bad_utf8));
  // The length announces five bytes but only one follows.
  Bytes long_text{0, 0, 0, 0, 5, 'a'};
  EXPECT_FALSE(decode_clip_message(long_text));
  // Every proper prefix of every message (past the tag) is short by a field,
  // except the bare Text tag which is short too.
  for (const auto& m : one_of_each()) {
    Bytes enc = encode_clip_message(m);
    // Cuts start at 1 so that every cut keeps the tag byte.
    for (size_t n = 1; n < enc.size(); ++n) {
      Bytes cut(enc.begin(), enc.begin() + n);
      EXPECT_FALSE(decode_clip_message(cut)) << "tag " << int(enc[0]) << " cut at " << n;
    }
  }
}

TEST(ClipMsg, TrailingBytesAreIgnoredAndEmptyTextIsValid) {
  Bytes enc = encode_clip_message(clip::FilesDone{42});
  // Bytes after the last field do not stop the decode.
  enc.push_back(0xff);
  auto dec = decode_clip_message(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(std::get<clip::FilesDone>(*dec).gen, 42u);
  auto empty = decode_clip_message(Bytes{0, 0, 0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<clip::Text>(*empty).text, "");
}

TEST(ClipFileList, LayoutAndReadBack) {
  std::vector<ClipFileEntry> entries{{ClipEntryKind::Folder, "d", 0},
                                     {ClipEntryKind::File, "d/파일.txt", 0x0102030405060708ull}};
  Bytes enc = encode_clip_file_list(entries);
  // After the magic and the count 2 come the entries. The folder has kind byte 1, the name "d" and
  // size 0. The file has kind byte 0 and a 12-byte name: two ASCII bytes, two three-byte Hangul
  // characters and ".txt".
  Bytes want{'D', 'C', 'F', '1', 0, 0, 0, 2, 1, 0, 0, 0, 1, 'd', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12};
  std::string n = "d/파일.txt";
  want.insert(want.end(), n.begin(), n.end());
  for (uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8}) want.push_back(b);
  EXPECT_EQ(enc, want);

  // The extra byte stands for the file contents that follow the list; the reader must not consume
  // it.
  enc.push_back(0x55);  // first byte of the contents
  size_t pos = 0;
  // Returning false when fewer than `len` bytes remain plays the part of the stream ending.
  auto reader = [&](uint8_t* out, size_t len) {
    if (enc.size() - pos < len) return false;
    std::memcpy(out, enc.data() + pos, len);
    pos += len;
    return true;
  };
  auto back = read_clip_file_list(reader);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, entries);
  EXPECT_EQ(pos, enc.size() - 1);  // left at the contents
}

struct ListCase {
  const char* what;
  Bytes bytes;
  ClipListError error;
};

// Builds a list with one entry of the given kind and name and size 1, under a count that may claim
// more entries.
Bytes list_with(uint8_t kind, std::string_view name, uint32_t count = 1) {
  Bytes b{'D', 'C', 'F', '1'};
  write_u32_be(b, count);
  write_u8(b, kind);
  write_u32len_bytes(b, name);
  write_u64_be(b, 1);
  return b;
}

TEST(ClipFileList, RefusedLists) {
  // No entries follow, so TooManyEntries must be decided from the count alone, before any entry is
  // read.
  Bytes too_many{'D', 'C', 'F', '1'};
  write_u32_be(too_many, 1000001);
  Bytes bad_magic = list_with(0, "a");
  // Changing the last magic byte from '1' to '2' makes the list unrecognized.
  bad_magic[3] = '2';
  std::vector<ListCase> cases{
      {"empty", {}, ClipListError::Short},
      {"magic", bad_magic, ClipListError::BadMagic},
      {"count", too_many, ClipListError::TooManyEntries},
      {"kind", list_with(2, "a"), ClipListError::BadKind},
      {"dotdot", list_with(0, "a/../b"), ClipListError::BadName},
      {"missing entry", list_with(0, "a", 2), ClipListError::Short},
  };
  // Each case gets a fresh position so that reads do not carry over between cases.
  for (auto& c : cases) {
    size_t pos = 0;
    auto reader = [&](uint8_t* out, size_t len) {
      if (c.bytes.size() - pos < len) return false;
      std::memcpy(out, c.bytes.data() + pos, len);
      pos += len;
      return true;
    };
    auto r = read_clip_file_list(reader);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(ClipFileList, NameRules) {
  // Refused: empty names, dot segments, absolute paths, drive prefixes, empty segments, trailing
  // slashes and backslashes.
  const char* bad[] = {"",     "..",   ".",  "a/..", "../a", "a/../b", "/etc/passwd", "C:evil",
                       "c:/x", "a//b", "a/", "/",    "a\\b", "..\\x",  "a/./b"};
  for (const char* n : bad) EXPECT_FALSE(is_valid_clip_entry_name(n)) << n;
  EXPECT_FALSE(is_valid_clip_entry_name(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_clip_entry_name("\xff\xfe"));
  // 4097 bytes is refused here and 4096 accepted below, which puts the limit at 4096 bytes.
  EXPECT_FALSE(is_valid_clip_entry_name(std::string(4097, 'x')));
  // Dots inside a segment and a colon after the first character are allowed.
  const char* good[] = {"a", "a/b/c.txt", "..a", "a..", ".hidden", "폴더/파일 1.txt", "ab:c"};
  for (const char* n : good) EXPECT_TRUE(is_valid_clip_entry_name(n)) << n;
  EXPECT_TRUE(is_valid_clip_entry_name(std::string(4096, 'x')));
}

}  // namespace
}  // namespace drovane::protocol
