// A clipboard worker on the real X11 pasteboard (a private Xvfb), the other
// worker on a fake one standing in for the agent; xclip is the local user.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "clip_test_util.h"
#include "drovane/platform/desktop.h"

namespace drovane::target::cliptest {
namespace {

std::string xclip_out() {
  std::string out;
  FILE* f = ::popen("xclip -selection clipboard -o 2>/dev/null", "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

TEST(ClipX11, AgentTextReachesXclipAndXclipTextReachesTheAgent) {
  TempDir dir;
  Side target, agent;
  auto pb = platform::make_system_desktop()->open_pasteboard();
  ASSERT_TRUE(pb.has_value()) << pb.error();
  target.pasteboard = std::move(*pb);
  target.base = dir.path() / "target_clip";
  agent.base = dir.path() / "agent_clip";
  connect(target, agent);
  target.start();
  agent.start();

  agent.fake->copy_text("상담원이 보낸 text");
  ASSERT_TRUE(wait_until([] { return xclip_out() == "상담원이 보낸 text"; }));

  std::string file = (dir.path() / "in.txt").string();
  std::ofstream(file) << "typed on the customer's side";
  std::string cmd = "xclip -selection clipboard -i '" + file + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return agent.fake->current_text() == "typed on the customer's side"; }));

  // The worker's own write was not sent back.
  auto sent = target.sink->sent_of<protocol::clip::Text>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "typed on the customer's side");

  // And once more in the first direction: the worker takes the selection back.
  agent.fake->copy_text("again");
  ASSERT_TRUE(wait_until([] { return xclip_out() == "again"; }));
  target.stop();
  agent.stop();
}

TEST(ClipX11, PngCopiedWithXclipReachesTheAgent) {
  // A screenshot on the customer's desktop is a PNG on the clipboard; the
  // agent gets its pixels, alpha included.
  TempDir dir;
  Side target, agent;
  auto pb = platform::make_system_desktop()->open_pasteboard();
  ASSERT_TRUE(pb.has_value()) << pb.error();
  target.pasteboard = std::move(*pb);
  target.base = dir.path() / "target_clip";
  agent.base = dir.path() / "agent_clip";
  connect(target, agent);
  target.start();
  agent.start();

  platform::PasteboardImage img{57, 31, std::vector<uint8_t>(57 * 31 * 4)};
  std::mt19937 rng(57);
  for (auto& b : img.rgba) b = static_cast<uint8_t>(rng());
  std::string file = (dir.path() / "shot.png").string();
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = img.width;
  png.height = img.height;
  png.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&png, file.c_str(), 0, img.rgba.data(), 0, nullptr));
  std::string cmd = "xclip -selection clipboard -t image/png -i '" + file + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return agent.fake->current_image().has_value(); }));
  EXPECT_TRUE(*agent.fake->current_image() == img);
  EXPECT_EQ(target.sink->sent_of<protocol::clip::ImageOffer>().size(), 1u);
  target.stop();
  agent.stop();
}

}  // namespace
}  // namespace drovane::target::cliptest
