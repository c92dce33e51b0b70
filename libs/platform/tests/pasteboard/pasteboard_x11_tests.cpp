// The X11 pasteboard against a private Xvfb, with xclip as the other client.
// Tests share one server and run in order.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "drovane/platform/pasteboard.h"
#include "x11/pasteboard_image.h"

// Last: Xlib's macros (None, Bool, ...) would clash with the headers above.
#include <X11/Xlib.h>

namespace drovane::platform {
namespace {

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Standard output of a shell command.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string temp_path(const std::string& name) {
  const char* t = std::getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/drovane-pbtest-" + std::to_string(::getpid()) + "-" + name;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// xclip takes the selection from a file, in the background (it forks and
// serves until another client takes the selection or the server goes away).
void xclip_in(const std::string& target, const std::string& file) {
  std::string cmd = "xclip -selection clipboard -t '" + target + "' -i '" + file + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

std::string xclip_out(const std::string& target = "") {
  std::string t = target.empty() ? "" : " -t '" + target + "'";
  return run("xclip -selection clipboard -o" + t + " 2>/dev/null");
}

PasteboardImage random_image(uint32_t w, uint32_t h) {
  PasteboardImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  std::mt19937 rng(w + h);
  for (auto& b : img.rgba) b = static_cast<uint8_t>(rng());
  return img;
}

class X11Pasteboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pb = open_general_pasteboard();
    ASSERT_TRUE(pb.has_value()) << pb.error();
    pb_ = std::move(*pb);
  }
  static void TearDownTestSuite() { pb_.reset(); }
  static std::unique_ptr<Pasteboard> pb_;
};
std::unique_ptr<Pasteboard> X11Pasteboard::pb_;

TEST_F(X11Pasteboard, EmptySelectionReadsAsNothing) {
  auto s = pb_->read_pasteboard_string();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "");
  EXPECT_FALSE(pb_->read_pasteboard_image().has_value());
  EXPECT_FALSE(pb_->has_file_urls());
}

TEST_F(X11Pasteboard, OurTextIsWhatXclipPrintsAndOurWriteIsCountedOnce) {
  int64_t c0 = pb_->pasteboard_change_count();
  ASSERT_TRUE(pb_->write_pasteboard_string("붙여넣기 test ✓"));
  EXPECT_EQ(pb_->pasteboard_change_count(), c0 + 1);
  EXPECT_EQ(xclip_out(), "붙여넣기 test ✓");
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), "붙여넣기 test ✓");
  std::string targets = xclip_out("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("TIMESTAMP"), std::string::npos) << targets;
  // Reading back is a full round trip through the serving thread, which has
  // by then seen the notice of our own ownership: it must not count again.
  EXPECT_EQ(pb_->read_pasteboard_string().value(), "붙여넣기 test ✓");
  EXPECT_EQ(pb_->pasteboard_change_count(), c0 + 1);
  ASSERT_TRUE(pb_->write_pasteboard_string("second"));
  EXPECT_EQ(pb_->pasteboard_change_count(), c0 + 2);
  EXPECT_EQ(xclip_out(), "second");
}

TEST_F(X11Pasteboard, TextFromXclipMovesTheCountAndIsRead) {
  int64_t c0 = pb_->pasteboard_change_count();
  std::string file = temp_path("text");
  std::ofstream(file) << "from xclip 한글";
  xclip_in("UTF8_STRING", file);
  ASSERT_TRUE(wait_until([&] { return pb_->pasteboard_change_count() > c0; }));
  ASSERT_TRUE(wait_until([&] { return pb_->read_pasteboard_string().value_or("") == "from xclip 한글"; }));
  EXPECT_FALSE(pb_->has_file_urls());
  EXPECT_FALSE(pb_->read_pasteboard_image().has_value());
  std::remove(file.c_str());
}

TEST_F(X11Pasteboard, LargeImageGoesInPiecesBothWays) {
  // 4 MiB of RGBA: above the single-property size, so INCR carries it.
  auto img = random_image(1024, 1024);
  ASSERT_TRUE(pb_->write_pasteboard_image(img));
  auto back = pb_->read_pasteboard_image();
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == img);

  std::string tiff = xclip_out("image/tiff");
  auto decoded =
      x11::decode_tiff_rgba(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tiff.data()), tiff.size()));
  ASSERT_TRUE(decoded.has_value()) << "xclip gave " << tiff.size() << " bytes";
  EXPECT_TRUE(*decoded == img);
}

TEST_F(X11Pasteboard, ImagesFromXclipAsTiffJpegAndPng) {
  auto img = random_image(40, 30);
  std::string tfile = temp_path("img.tiff");
  write_bytes(tfile, *x11::encode_tiff_rgba(img));
  int64_t c0 = pb_->pasteboard_change_count();
  xclip_in("image/tiff", tfile);
  ASSERT_TRUE(wait_until([&] { return pb_->pasteboard_change_count() > c0; }));
  std::optional<PasteboardImage> got;
  ASSERT_TRUE(wait_until([&] { return (got = pb_->read_pasteboard_image()).has_value(); }));
  EXPECT_TRUE(*got == img);
  std::remove(tfile.c_str());

  // A JPEG made by ffmpeg: a flat colour.
  std::string jfile = temp_path("img.jpg");
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=0x3366cc:s=48x32 -frames:v 1 '" + jfile + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  c0 = pb_->pasteboard_change_count();
  xclip_in("image/jpeg", jfile);
  ASSERT_TRUE(wait_until([&] { return pb_->pasteboard_change_count() > c0; }));
  ASSERT_TRUE(wait_until([&] { return (got = pb_->read_pasteboard_image()).has_value(); }));
  EXPECT_EQ(got->width, 48u);
  EXPECT_EQ(got->height, 32u);
  EXPECT_NEAR(got->rgba[0], 0x33, 8);
  EXPECT_NEAR(got->rgba[1], 0x66, 8);
  EXPECT_NEAR(got->rgba[2], 0xcc, 8);
  EXPECT_EQ(got->rgba[3], 255);
  std::remove(jfile.c_str());

  // A PNG, what Linux programs put there for a screenshot, made by ffmpeg
  // with an alpha channel.
  std::string pfile = temp_path("img.png");
  cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=0x3366cc80:s=24x12,format=rgba -frames:v 1 '" + pfile + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  c0 = pb_->pasteboard_change_count();
  xclip_in("image/png", pfile);
  ASSERT_TRUE(wait_until([&] { return pb_->pasteboard_change_count() > c0; }));
  ASSERT_TRUE(wait_until([&] { return (got = pb_->read_pasteboard_image()).has_value(); }));
  EXPECT_EQ(got->width, 24u);
  EXPECT_EQ(got->height, 12u);
  for (size_t i = 0; i < got->rgba.size(); i += 4) {
    ASSERT_EQ(got->rgba[i], 0x33) << i;
    ASSERT_EQ(got->rgba[i + 1], 0x66) << i;
    ASSERT_EQ(got->rgba[i + 2], 0xcc) << i;
    ASSERT_EQ(got->rgba[i + 3], 0x80) << i;
  }
  std::remove(pfile.c_str());
}

TEST_F(X11Pasteboard, OurWriteJustAfterAnotherClientsTakeoverKeepsItsContents) {
  // Another client takes the selection while the server holds our write
  // back (it grabs the server): the serving thread then finishes our write
  // before it sees the notice of that earlier takeover, which must not drop
  // what we own by then.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Window win = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(other, "CLIPBOARD", False);
  ASSERT_TRUE(pb_->write_pasteboard_string("before"));
  XGrabServer(other);
  XSync(other, False);
  bool ok = false;
  std::thread writer([&] { ok = pb_->write_pasteboard_string("ours, last"); });
  // Long enough for the write to wait on the grabbed server.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  XSetSelectionOwner(other, clipboard, win, CurrentTime);
  XUngrabServer(other);
  XSync(other, False);
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_NE(XGetSelectionOwner(other, clipboard), win);
  EXPECT_EQ(xclip_out(), "ours, last");
  EXPECT_EQ(pb_->read_pasteboard_string().value_or(""), "ours, last");
  XDestroyWindow(other, win);
  XCloseDisplay(other);
}

TEST_F(X11Pasteboard, FileUrlsBothWays) {
  ASSERT_TRUE(pb_->write_pasteboard_file_urls({"/tmp/a b", "/tmp/한"}));
  EXPECT_EQ(xclip_out("text/uri-list"), "file:///tmp/a%20b\r\nfile:///tmp/%ED%95%9C\r\n");
  EXPECT_TRUE(pb_->has_file_urls());
  EXPECT_EQ(pb_->read_pasteboard_file_urls().value(), (std::vector<std::string>{"/tmp/a b", "/tmp/한"}));

  std::string file = temp_path("uris");
  std::ofstream(file) << "# copied\nfile:///x%20y\nhttp://www.example/\nfile://localhost/z\nfile://otherhost/w\n";
  int64_t c0 = pb_->pasteboard_change_count();
  xclip_in("text/uri-list", file);
  ASSERT_TRUE(wait_until([&] { return pb_->pasteboard_change_count() > c0; }));
  std::optional<std::vector<std::string>> paths;
  ASSERT_TRUE(wait_until([&] { return (paths = pb_->read_pasteboard_file_urls()).has_value(); }));
  EXPECT_EQ(*paths, (std::vector<std::string>{"/x y", "/z"}));
  EXPECT_TRUE(pb_->has_file_urls());
  std::remove(file.c_str());

  // A list without a local file is no file selection.
  std::ofstream(file) << "http://www.example/\n";
  c0 = pb_->pasteboard_change_count();
  xclip_in("text/uri-list", file);
  ASSERT_TRUE(wait_until([&] { return pb_->pasteboard_change_count() > c0; }));
  ASSERT_TRUE(wait_until([&] { return !pb_->has_file_urls(); }));
  std::remove(file.c_str());
}

}  // namespace
}  // namespace drovane::platform
