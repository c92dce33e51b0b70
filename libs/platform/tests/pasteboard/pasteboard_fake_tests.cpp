#include <gtest/gtest.h>

#include "drovane/platform/fake/pasteboard.h"

namespace drovane::platform::fake {
namespace {

TEST(FakePasteboard, EveryChangeMovesTheCountAndReplacesTheContents) {
  FakePasteboard pb;
  int64_t c0 = pb.pasteboard_change_count();
  pb.copy_text("t");
  EXPECT_EQ(pb.pasteboard_change_count(), c0 + 1);
  EXPECT_EQ(pb.read_pasteboard_string().value(), "t");
  EXPECT_FALSE(pb.has_file_urls());
  EXPECT_FALSE(pb.read_pasteboard_file_urls().has_value());

  pb.copy_files({"/a", "/b"});
  EXPECT_EQ(pb.pasteboard_change_count(), c0 + 2);
  EXPECT_TRUE(pb.has_file_urls());
  EXPECT_EQ(pb.read_pasteboard_string().value(), "");
  EXPECT_EQ(pb.read_pasteboard_file_urls()->size(), 2u);

  ASSERT_TRUE(pb.write_pasteboard_image({1, 1, {1, 2, 3, 4}}));
  EXPECT_EQ(pb.pasteboard_change_count(), c0 + 3);
  EXPECT_FALSE(pb.has_file_urls());
  EXPECT_EQ(pb.read_pasteboard_image()->rgba, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(pb.writes(), 1);
}

TEST(FakePasteboard, ScriptedFailures) {
  FakePasteboard pb;
  pb.set_string_error("busy");
  EXPECT_EQ(pb.read_pasteboard_string().error(), "busy");
  pb.set_writes_fail(true);
  int64_t c = pb.pasteboard_change_count();
  EXPECT_FALSE(pb.write_pasteboard_string("x"));
  EXPECT_FALSE(pb.write_pasteboard_file_urls({"/x"}));
  EXPECT_EQ(pb.pasteboard_change_count(), c);
  EXPECT_EQ(pb.writes(), 0);
}

}  // namespace
}  // namespace drovane::platform::fake
