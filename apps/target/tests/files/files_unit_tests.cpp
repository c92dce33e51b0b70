// The file service's pure helpers: sizes, quota texts, ordering and names.
#include <algorithm>

#include <gtest/gtest.h>

#include "files/file_ops.h"
#include "files/relay_quota.h"

using namespace drovane::target;
using drovane::protocol::ListingEntry;

// Each row pairs a byte count with its expected text. Below 1 MiB the size rounds up to whole KB
// (0 → 0KB, 1025 → 2KB). Below 1 GiB it rounds up to whole MB, so 1073741823 still reads 1024MB.
// From 2^30 bytes on it shows one decimal: 1610612736 = 1.5 × 2^30 → 1.5GB.
TEST(FormatTransferSize, Table) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0KB"},
      {1, "1KB"},
      {1023, "1KB"},
      {1024, "1KB"},
      {1025, "2KB"},
      {1048575, "1024KB"},
      {1048576, "1MB"},
      {1048577, "2MB"},
      {209715200, "200MB"},
      {1073741823, "1024MB"},
      {1073741824, "1.0GB"},
      {1610612736, "1.5GB"},
  };
  // The streamed byte count labels whichever row fails.
  for (auto& c : cases) EXPECT_EQ(format_transfer_size(c.bytes), c.text) << c.bytes;
}

TEST(RelayQuota, CapIsTwoHundredMebibytesOnRelayedPathsOnly) {
  // 1 << 20 is an int, but every product taken of it below stays within uint64_t once it meets the
  // unsigned argument.
  const uint64_t MiB = 1 << 20;
  RelayQuota q(true);
  // 150 MiB already counted; the cap is 200 MiB, leaving 50 MiB.
  q.add(150 * MiB);
  EXPECT_FALSE(q.refuses(50 * MiB));  // reaching the cap exactly is fine
  EXPECT_TRUE(q.refuses(50 * MiB + 1));
  EXPECT_TRUE(q.refuses(UINT64_MAX));  // saturates instead of wrapping round
  // The request is shown rounded up like format_transfer_size (50 MiB + 1 byte → 51MB), and the
  // remainder is 200 − 150 = 50MB.
  EXPECT_EQ(relay_quota_message(50 * MiB + 1, q.used()),
            "서버 경유(릴레이) 연결에서는 파일 전송이 세션당 200MB까지입니다. 이번 51MB — 남은 양 50MB. "
            "직결로 연결되면 제한이 없습니다.");
  // More used than the cap: nothing left, never a wrapped-round remainder.
  EXPECT_NE(relay_quota_message(1, 300 * MiB).find("남은 양 0KB."), std::string::npos);

  // A quota built with false tracks nothing: add leaves used() at 0 and refuses is false even for
  // UINT64_MAX.
  RelayQuota direct(false);
  direct.add(500 * MiB);
  EXPECT_EQ(direct.used(), 0u);
  EXPECT_FALSE(direct.refuses(UINT64_MAX));
}

// The sort ends with folder "a" first, then the files; "A" precedes "b" because names compare
// lower-cased.
TEST(CompareDirEntries, FoldersFirstThenCaseInsensitiveNames) {
  std::vector<ListingEntry> v = {{"b", false, 0, 0}, {"A", false, 0, 0}, {"a", true, 0, 0}};
  std::stable_sort(v.begin(), v.end(), compare_dir_entries);
  std::vector<std::string> names;
  for (auto& e : v) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "A", "b"}));
}

TEST(CompareDirEntries, UnicodeLowerCaseBytesAndPrefixes) {
  // Both entries are plain files, so only the names decide the order.
  auto before = [](const char* a, const char* b) { return compare_dir_entries({a, false, 0, 0}, {b, false, 0, 0}); };
  EXPECT_TRUE(before("ab", "abc"));  // a prefix sorts first
  EXPECT_FALSE(before("abc", "ab"));
  EXPECT_TRUE(before("Zebra", "éclair"));  // after lower-casing, bytes decide: 'z' < 0xC3
  EXPECT_FALSE(before("Äpfel", "äpfel"));  // equal keys: neither before the other
  EXPECT_FALSE(before("äpfel", "Äpfel"));
  EXPECT_TRUE(before("ΑΛΦΑ", "ωμέγα"));  // Greek capitals lower-case too
  // Hangul has no case, so UTF-8 byte order decides, and 가 precedes 한 in code point order.
  EXPECT_TRUE(before("가나", "한글"));
  EXPECT_FALSE(before("한글", "가나"));
  // A folder precedes a file whatever their names.
  EXPECT_TRUE(compare_dir_entries({"z", true, 0, 0}, {"a", false, 0, 0}));
}

TEST(LowerCase, Table) {
  EXPECT_EQ(lower_case("ABC xyz"), "abc xyz");
  EXPECT_EQ(lower_case("ÄÖÜ"), "äöü");
  EXPECT_EQ(lower_case("ПРИВЕТ"), "привет");
  // Lower-casing may lengthen a string: one capital becomes i followed by a two-byte combining
  // mark.
  EXPECT_EQ(lower_case("İ"), "i\xCC\x87");
  // Caseless scripts pass through unchanged.
  EXPECT_EQ(lower_case("문서"), "문서");
}

TEST(PathHelpers, AbsoluteRuleAndParents) {
  EXPECT_EQ(check_absolute("Users").error().text, "절대 경로가 아님: Users");
  EXPECT_TRUE(check_absolute("/Users"));
  // fmt_file_service_error prefixes "io error: ", and an empty path also fails the absolute check.
  EXPECT_EQ(fmt_file_service_error(check_absolute("").error()), "io error: 절대 경로가 아님: ");
  EXPECT_EQ(parent_folder("/"), std::nullopt);
  // Root, even written with repeated slashes, has no parent.
  EXPECT_EQ(parent_folder("///"), std::nullopt);
  EXPECT_EQ(parent_folder("/a"), "/");
  EXPECT_EQ(parent_folder("/a/b"), "/a");
  // A trailing slash is ignored, so "/a/b/" has the same parent as "/a/b".
  EXPECT_EQ(parent_folder("/a/b/"), "/a");
  // The OS message is followed by "(os error N)" with the raw errno value.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}
