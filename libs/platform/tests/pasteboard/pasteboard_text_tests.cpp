// The texts of another program's selection: strings as UTF-8 or Latin-1,
// and text/uri-list.
#include <gtest/gtest.h>

#include "x11/pasteboard_text.h"

using namespace drovane::platform::x11;

TEST(PasteboardText, ForeignStringsBecomeValidUtf8) {
  EXPECT_EQ(sanitize_utf8("한글 ok"), "한글 ok");
  // The literal is split in two because a \x escape takes every hex digit after it, so "a\xffb"
  // would be one out-of-range escape rather than the byte 0xff followed by 'b'.
  EXPECT_EQ(sanitize_utf8("a\xff"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Each of the three bytes is replaced on its own, giving three replacement sequences, while the
  // cut-short two-byte lead on the next line gives just one.
  EXPECT_EQ(sanitize_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(sanitize_utf8("\xe2\x82"), "\xEF\xBF\xBD");                              // cut short
  EXPECT_EQ(latin1_to_utf8("caf\xe9"), "café");
}

TEST(PasteboardText, UriListGivesLocalFilePaths) {
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> paths;
  } cases[] = {
      {"three local forms", "file:///a\r\nfile://localhost/b\nfile:/c", {"/a", "/b", "/c"}},
      {"comments, blanks and other schemes", "# x\n\nhttp://drovane.example/a\nfile://host/d\n", {}},
      {"percent escapes", "file:///tmp/a%20b%ED%95%9C", {"/tmp/a b한"}},
      {"a bad escape drops the line", "file:///a%2\nfile:///b%zz\nfile:///ok", {"/ok"}},
      {"an escaped NUL drops the line", "file:///a%00b\n", {}},
      {"NUL padding after the list", std::string("file:///a\r\n\0\0", 13), {"/a"}},
  };
  for (const auto& k : cases) EXPECT_EQ(parse_file_uris(k.list), k.paths) << k.what;
}

TEST(PasteboardText, WrittenPathsReadBack) {
  const std::vector<std::string> paths{"/tmp/a b", "/tmp/한글/#1%", "/x\ny"};
  std::string list;
  for (const auto& p : paths) list += file_uri(p) + "\r\n";
  EXPECT_EQ(parse_file_uris(list), paths);
}
