// The agent's command line: the session options and their refusals.
#include <gtest/gtest.h>

#include "agent_options.h"

namespace drovane::testagent {
namespace {

// Prepends the two options every run needs, --gate and --key, so each case lists only what it
// adds; the last two checks in Refusals call parse_agent_options directly to leave one of them
// out.
std::expected<AgentOptions, std::string> parse(std::vector<std::string> extra) {
  std::vector<std::string> args{"--gate", "127.0.0.1:9443", "--key", "123456"};
  args.insert(args.end(), extra.begin(), extra.end());
  return parse_agent_options(args);
}

// Each parse starts from fresh defaults, so the slot is 1 again in the second call even though the
// third call sets it to 3.
TEST(AgentOptions, DefaultsAndPathOptions) {
  auto o = parse({});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->stun, "127.0.0.1:9444");
  EXPECT_EQ(o->relay, "127.0.0.1:9445");
  EXPECT_EQ(o->timeout_s, 120);
  EXPECT_EQ(o->hold_s, 3);
  EXPECT_EQ(o->frames, 0);
  EXPECT_TRUE(o->chats.empty());
  // With only gate and key given, none of the optional session steps is set and end is false.
  EXPECT_FALSE(o->move || o->list_dir || o->clip_send || o->expect_chat || o->expect_clip || o->watch_pixel || o->end);
  o = parse({"--no-punch", "--loss", "0.05", "--send-count", "10", "--expect-count", "10", "--echo"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_TRUE(o->no_punch && o->echo);
  // The text "0.05" does not give exactly 0.05 as a double, so the comparison allows a few units
  // of rounding.
  EXPECT_DOUBLE_EQ(o->loss, 0.05);
  EXPECT_EQ(o->send_count, 10);
  EXPECT_TRUE(o->device.empty());
  EXPECT_EQ(o->slot, 1);
  o = parse({"--device", "dev-01", "--slot", "3"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->device, "dev-01");
  EXPECT_EQ(o->slot, 3);
}

TEST(AgentOptions, SessionSteps) {
  // Every step option in one command line shows they combine; --chat may repeat and its values
  // gather in the order given, and non-ASCII text passes through unchanged.
  auto o = parse({"--frames",
                  "60",
                  "--png",
                  "/tmp/a.png",
                  "--h264",
                  "/tmp/a.h264",
                  "--watch-pixel",
                  "10,20",
                  "--move",
                  "0.25,0.75",
                  "--chat",
                  "안녕하세요 hi",
                  "--chat",
                  "둘째",
                  "--expect-chat",
                  "고객",
                  "--list-dir",
                  "/tmp",
                  "--clip-send",
                  "copy me",
                  "--expect-clip",
                  "from target",
                  "--end",
                  "--timeout",
                  "30",
                  "--hold",
                  "0"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->frames, 60);
  EXPECT_EQ(o->png_path, "/tmp/a.png");
  EXPECT_EQ(o->h264_path, "/tmp/a.h264");
  EXPECT_EQ(o->watch_pixel, (std::pair<uint32_t, uint32_t>{10, 20}));
  EXPECT_EQ(o->move, (std::pair<float, float>{0.25f, 0.75f}));
  EXPECT_EQ(o->chats, (std::vector<std::string>{"안녕하세요 hi", "둘째"}));
  EXPECT_EQ(o->expect_chat, "고객");
  EXPECT_EQ(o->list_dir, "/tmp");
  EXPECT_EQ(o->clip_send, "copy me");
  EXPECT_EQ(o->expect_clip, "from target");
  EXPECT_TRUE(o->end);
  EXPECT_EQ(o->timeout_s, 30);
  EXPECT_EQ(o->hold_s, 0);
  // Texts may be empty (an empty clipboard text is still a message).
  o = parse({"--clip-send", ""});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->clip_send, "");
}

// The error wording is part of what is checked: each case must fail, and its message must contain
// the given part.
TEST(AgentOptions, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {{"--frames"}, "missing value for --frames"},
      {{"--frames", "x"}, "bad value for --frames"},
      {{"--frames", "-1"}, "negative"},
      {{"--watch-pixel", "10"}, "want A,B"},
      {{"--watch-pixel", "10,"}, "want A,B"},
      {{"--watch-pixel", "-1,5"}, "want A,B"},
      {{"--move", "0.5;0.5"}, "want A,B"},
      {{"--move", "1.5,0.5"}, "between 0 and 1"},
      {{"--move", "nan,0.5"}, "between 0 and 1"},
      {{"--list-dir", ""}, "--list-dir needs a path"},
      {{"--timeout", "0"}, "--timeout must be positive"},
      {{"--hold", "-2"}, "--hold must not be negative"},
      {{"--slot", "256"}, "--slot must be between 0 and 255"},
      {{"--bogus"}, "unknown option --bogus"},
  };
  // The cases cover a missing value, a non-number, a negative count, a pair without both halves or
  // with a negative half, floats outside 0 to 1 (nan included), an empty path, a zero timeout, a
  // slot above 255 and an unknown option.
  for (const auto& c : cases) {
    auto o = parse(c.args);
    // The assertion stops the case before o.error() would be read from a successful parse, and it
    // names the first argument so a failure shows which case broke.
    ASSERT_FALSE(o) << c.args[0];
    EXPECT_NE(o.error().find(c.error_part), std::string::npos) << c.args[0] << ": " << o.error();
  }
  // Either required option on its own is refused.
  EXPECT_FALSE(parse_agent_options({"--key", "1"}));
  EXPECT_FALSE(parse_agent_options({"--gate", "127.0.0.1:9443"}));
}

}  // namespace
}  // namespace drovane::testagent
