#pragma once
// Test support: drives a real app window under Xvfb the way a person would
// (XTest pointer and keys, the window manager's close message) and reads what
// it shows (XGetImage), plus child-process helpers.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovane/testing/wait.h"

namespace drovane::testing {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  static Rgb hex(uint32_t c) { return {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)}; }
  uint32_t value() const { return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b; }
  bool operator==(const Rgb&) const = default;
};

struct Image {
  int width = 0, height = 0;
  std::vector<Rgb> px;
  Rgb at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
  size_t count(uint32_t colour) const;
  // Anti-aliased text rarely hits its colour exactly: count pixels close to it.
  size_t count_near(uint32_t colour, int tolerance = 24) const;
  // Pixels that are `colour` laid over `background` at an opacity of at least
  // `min_alpha`: how anti-aliased text of that colour lands on the screen.
  size_t count_blend(uint32_t colour, uint32_t background, double min_alpha = 0.4, int tolerance = 8) const;
  size_t count_in(uint32_t colour, int x0, int y0, int x1, int y1) const;
  bool save_png(const std::filesystem::path& path) const;
};

// Glyph shapes along a band of text (columns x0..x1, rows y0..y1 inclusive),
// cut at columns without ink: each shape is its columns of ink, so equal
// glyphs give equal strings.
std::vector<std::string> glyph_shapes(const Image& img, int x0, int x1, int y0, int y1,
                                      const std::function<bool(Rgb)>& ink);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class XDriver {
 public:
  XDriver();  // opens $DISPLAY; throws when it cannot
  ~XDriver();
  XDriver(const XDriver&) = delete;
  XDriver& operator=(const XDriver&) = delete;

  // A mapped top-level window whose _NET_WM_NAME is `title`, owned by `pid`.
  std::optional<unsigned long> wait_window(const std::string& title, pid_t pid, std::chrono::milliseconds timeout);
  Geometry geometry(unsigned long win);
  Image grab(unsigned long win);

  void move_pointer(int x, int y);
  // Where the pointer is on the root window.
  std::pair<int, int> pointer();
  // An undecorated window at (x, y), below windows mapped later; filled with
  // `colour` until painted otherwise.
  unsigned long make_backdrop(int x, int y, int width, int height, uint32_t colour);
  // Fills a rectangle of the window and waits until the server has done it.
  void fill(unsigned long win, int x, int y, int width, int height, uint32_t colour);
  void button(bool down);
  // Turns the wheel: clicks up (positive) or down (negative).
  void wheel(int clicks);
  void click(int x, int y);
  // Gives every character of `text` (UTF-8) that has no key a spare key
  // code of its own. Call it before the app under test starts: a client
  // reads the key map when it connects.
  void bind_keys(const std::string& text);
  // Types `text` (UTF-8) one key at a time: printable ASCII, "\n" (Return),
  // and characters given keys by bind_keys().
  void type(const std::string& text, std::chrono::milliseconds between = std::chrono::milliseconds(40));
  void key(unsigned long keysym, bool with_shift = false);
  // What a window manager sends when the user closes a window.
  void send_close(unsigned long win);
  // The window manager's liveness check (_NET_WM_PING): true when the
  // window's event loop answered within `timeout`.
  bool ping(unsigned long win, std::chrono::milliseconds timeout);

  // Counts the window's redraws (XDamage reports) during `span`.
  int count_redraws(unsigned long win, std::chrono::milliseconds span);

  void sync();

 private:
  struct Impl;
  Impl* impl_;
};

struct ChildProcess {
  pid_t pid = -1;
  std::filesystem::path stdout_path, stderr_path;
  std::string read_stdout() const;
  std::string read_stderr() const;
  // Exit code, or 128 + signal; nothing while still running at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_now();
};

ChildProcess spawn_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set_env,
                           const std::vector<std::string>& unset_env, const std::filesystem::path& out_dir);

}  // namespace drovane::testing
