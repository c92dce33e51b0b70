/*
 * Reads app windows under X, drives input to them, and runs child processes. Image counts exact,
 * near or blended colours in a grabbed frame, can save it as PNG, and glyph_shapes turns a band of
 * it into per-glyph strings. XDriver owns one display connection: it finds windows by title and
 * pid, grabs their pixels, fakes pointer, wheel and key input through XTest, and sends
 * window-manager messages. Its `bound` map carries key codes from bind_keys() to type().
 * spawn_process starts a program with an edited environment and its output in files; ChildProcess
 * reaps or kills it.
 */
#include "drovane/testing/x_probe.h"

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

#include "drovane/testing/files.h"

extern char** environ;

namespace drovane::testing {

// Delegates to count_in over the whole image.
size_t Image::count(uint32_t colour) const { return count_in(colour, 0, 0, width, height); }

// Each channel is compared on its own. Example: 0x202020 with tolerance 24 counts any pixel whose
// channels all lie in 0x08..0x38.
size_t Image::count_near(uint32_t colour, int tolerance) const {
  Rgb c = Rgb::hex(colour);
  size_t n = 0;
  for (const Rgb& p : px)
    if (std::abs(int(p.r) - c.r) <= tolerance && std::abs(int(p.g) - c.g) <= tolerance &&
        std::abs(int(p.b) - c.b) <= tolerance)
      ++n;
  return n;
}

// Estimates the opacity `a` from the channel where colour and background differ most. It then
// requires every channel to lie within `tolerance` of background + a × (colour − background).
// Example: 0xFFFFFF over 0x000000 gives a pixel 0x808080 a ≈ 0.50, which is counted; 0x404040
// gives a ≈ 0.25 < 0.4, which is skipped.
size_t Image::count_blend(uint32_t colour, uint32_t background, double min_alpha, int tolerance) const {
  Rgb c = Rgb::hex(colour), bg = Rgb::hex(background);
  int dc[3] = {c.r - bg.r, c.g - bg.g, c.b - bg.b};
  int k = 0;
  for (int i = 1; i < 3; ++i)
    if (std::abs(dc[i]) > std::abs(dc[k])) k = i;
  // When colour equals background no opacity can be derived, so nothing is counted.
  if (dc[k] == 0) return 0;
  size_t n = 0;
  for (const Rgb& p : px) {
    int pc[3] = {p.r - bg.r, p.g - bg.g, p.b - bg.b};
    double a = double(pc[k]) / double(dc[k]);
    // The upper bound of 1.05 admits a slight overshoot past the full colour.
    if (a < min_alpha || a > 1.05) continue;
    bool on_line = true;
    for (int i = 0; i < 3; ++i) on_line &= std::abs(pc[i] - a * dc[i]) <= tolerance;
    if (on_line) ++n;
  }
  return n;
}

// The ranges are half-open, [x0, x1) × [y0, y1), clipped to the image.
size_t Image::count_in(uint32_t colour, int x0, int y0, int x1, int y1) const {
  size_t n = 0;
  Rgb c = Rgb::hex(colour);
  for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(width, x1); ++x)
      if (at(x, y) == c) ++n;
  return n;
}

// Rows go to libpng straight from `px`, three bytes r, g, b per Rgb. Returns false when the file
// cannot be opened or libpng fails.
bool Image::save_png(const std::filesystem::path& path) const {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng jumps back here on any later error, and the branch then frees and closes.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(px.data() + size_t(y) * size_t(width)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

// Each column in [x0, x1) is written top to bottom as '#' for ink and '.' otherwise, followed by
// '|'. A column without ink closes the current shape. Rows run y0..y1 inclusive, clipped to the
// image. Example: columns "#." , "..", "##" give two shapes, "#.|" and "##|".
std::vector<std::string> glyph_shapes(const Image& img, int x0, int x1, int y0, int y1,
                                      const std::function<bool(Rgb)>& ink) {
  std::vector<std::string> shapes;
  std::string cur;
  for (int x = std::max(0, x0); x < std::min(img.width, x1); ++x) {
    std::string col;
    bool any = false;
    for (int y = std::max(0, y0); y <= std::min(img.height - 1, y1); ++y) {
      bool d = ink(img.at(x, y));
      any |= d;
      col.push_back(d ? '#' : '.');
    }
    if (any) {
      cur += col + "|";
    } else if (!cur.empty()) {
      shapes.push_back(cur);
      cur.clear();
    }
  }
  // A shape that runs to the band's right edge is kept too.
  if (!cur.empty()) shapes.push_back(cur);
  return shapes;
}

// `bound` maps a Unicode keysym to the key code bind_keys() gave it; type() reads it.
struct XDriver::Impl {
  Display* dpy = nullptr;
  std::map<KeySym, KeyCode> bound;  // characters given spare key codes
};

namespace {
// Windows of the app under test vanish when it exits; a query that races with
// that must not end the test program.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

// The handler is installed process-wide before connecting. `impl_` is freed by hand on failure
// because the destructor will not run.
XDriver::XDriver() : impl_(new Impl) {
  XSetErrorHandler(ignore_x_error);
  impl_->dpy = XOpenDisplay(nullptr);
  if (!impl_->dpy) {
    delete impl_;
    throw std::runtime_error("cannot open DISPLAY");
  }
}

XDriver::~XDriver() {
  XCloseDisplay(impl_->dpy);
  delete impl_;
}

void XDriver::sync() { XSync(impl_->dpy, False); }

namespace {
// Reads up to 1024 units of a UTF8_STRING property; returns an empty string when it cannot be
// read.
std::string utf8_property(Display* dpy, Window w, const char* name) {
  Atom prop = XInternAtom(dpy, name, False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

// Returns a single CARDINAL, which Xlib hands back as a long for format 32, or -1 when the
// property is absent or not a single value.
long cardinal_property(Display* dpy, Window w, const char* name) {
  Atom prop = XInternAtom(dpy, name, False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  long out = -1;
  if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data) {
    if (n == 1) out = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return out;
}
}  // namespace

// Every 50 ms, scans only the root's direct children for one that is viewable, has this title and,
// when pid > 0, has this _NET_WM_PID. Returns nothing if none turns up by the timeout.
std::optional<unsigned long> XDriver::wait_window(const std::string& title, pid_t pid,
                                                  std::chrono::milliseconds timeout) {
  std::optional<unsigned long> found;
  wait_until(
      [&] {
        Display* dpy = impl_->dpy;
        Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy, root, &root, &parent, &kids, &n)) return false;
        for (unsigned int i = 0; i < n && !found; ++i) {
          XWindowAttributes a;
          if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable) continue;
          if (utf8_property(dpy, kids[i], "_NET_WM_NAME") != title) continue;
          if (pid > 0 && cardinal_property(dpy, kids[i], "_NET_WM_PID") != pid) continue;
          found = kids[i];
        }
        if (kids) XFree(kids);
        return found.has_value();
      },
      timeout, std::chrono::milliseconds(50));
  return found;
}

// The size comes from the window's attributes; the position is its origin translated into root
// coordinates.
Geometry XDriver::geometry(unsigned long win) {
  XWindowAttributes a{};
  XGetWindowAttributes(impl_->dpy, win, &a);
  Window child = 0;
  int x = 0, y = 0;
  XTranslateCoordinates(impl_->dpy, win, DefaultRootWindow(impl_->dpy), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// Returns an empty image when XGetImage fails, for instance when the window has gone. Pixels are
// read as 0xRRGGBB by masking and shifting by 16 and 8.
Image XDriver::grab(unsigned long win) {
  Geometry g = geometry(win);
  Image img;
  XImage* xi = XGetImage(impl_->dpy, win, 0, 0, unsigned(g.width), unsigned(g.height), AllPlanes, ZPixmap);
  if (!xi) return img;
  img.width = g.width;
  img.height = g.height;
  img.px.resize(size_t(g.width) * size_t(g.height));
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      unsigned long p = XGetPixel(xi, x, y);
      img.px[size_t(y) * size_t(g.width) + size_t(x)] = {
          uint8_t((p & xi->red_mask) >> 16), uint8_t((p & xi->green_mask) >> 8), uint8_t(p & xi->blue_mask)};
    }
  XDestroyImage(xi);
  return img;
}

// Screen -1 means the current screen. It only flushes, so it returns without waiting for the
// server.
void XDriver::move_pointer(int x, int y) {
  XTestFakeMotionEvent(impl_->dpy, -1, x, y, CurrentTime);
  XFlush(impl_->dpy);
}

std::pair<int, int> XDriver::pointer() {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(impl_->dpy, DefaultRootWindow(impl_->dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

// override_redirect keeps the window manager from decorating or moving it. It is mapped without
// raising, so windows mapped later stack above it. `colour` is used directly as the pixel value.
unsigned long XDriver::make_backdrop(int x, int y, int width, int height, uint32_t colour) {
  Display* dpy = impl_->dpy;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = colour;
  Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(width), unsigned(height), 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapWindow(dpy, w);
  XSync(dpy, False);
  return w;
}

// The XSync ensures the fill has landed before a following grab().
void XDriver::fill(unsigned long win, int x, int y, int width, int height, uint32_t colour) {
  Display* dpy = impl_->dpy;
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XSetForeground(dpy, gc, colour);
  XFillRectangle(dpy, win, gc, x, y, unsigned(width), unsigned(height));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

// Button 1, pressed or released.
void XDriver::button(bool down) {
  XTestFakeButtonEvent(impl_->dpy, 1, down ? True : False, CurrentTime);
  XFlush(impl_->dpy);
}

void XDriver::wheel(int clicks) {
  // Button 4 scrolls up and 5 down. Zero clicks sends nothing but still syncs.
  const unsigned int b = clicks > 0 ? 4 : 5;
  for (int i = 0; i < std::abs(clicks); ++i) {
    XTestFakeButtonEvent(impl_->dpy, b, True, CurrentTime);
    XTestFakeButtonEvent(impl_->dpy, b, False, CurrentTime);
  }
  XSync(impl_->dpy, False);
}

// The 60 ms pauses let the app see the motion before the press, and the press before the release.
void XDriver::click(int x, int y) {
  move_pointer(x, y);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  button(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  button(false);
  sync();
}

// Shift is held around the key only when asked.
void XDriver::key(unsigned long keysym, bool with_shift) {
  Display* dpy = impl_->dpy;
  KeyCode code = XKeysymToKeycode(dpy, keysym);
  KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  if (with_shift) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
  if (with_shift) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  XSync(dpy, False);
}

namespace {

// The characters of UTF-8 text (well-formed text only: this is test input).
std::vector<uint32_t> code_points(const std::string& text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Unicode characters have keysyms of their own.
KeySym unicode_keysym(uint32_t c) { return 0x01000000 | c; }

}  // namespace

// Collects spare key codes and gives each new non-ASCII character one, taken from the high end.
// ASCII characters and characters already bound are skipped. It throws when the spares run out.
// Example: 'é' gets keysym 0x010000E9.
void XDriver::bind_keys(const std::string& text) {
  Display* dpy = impl_->dpy;
  int min_code = 0, max_code = 0, per = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(dpy, KeyCode(min_code), max_code - min_code + 1, &per);
  // Spare: key codes without keysyms, or with vendor keysyms only (media,
  // brightness, launch keys), which no text field reads.
  std::vector<KeyCode> spare;
  for (int code = min_code; code <= max_code; ++code) {
    bool unused = true;
    for (int k = 0; k < per; ++k) {
      KeySym s = map[(code - min_code) * per + k];
      // A code is spare only if every one of its columns is empty or vendor-only.
      unused &= s == NoSymbol || (s >= 0x1008FF00 && s <= 0x1008FFFF);
    }
    if (unused) spare.push_back(KeyCode(code));
  }
  XFree(map);
  for (uint32_t c : code_points(text)) {
    if (c < 0x80) continue;
    KeySym sym = unicode_keysym(c);
    if (impl_->bound.count(sym)) continue;
    if (spare.empty()) throw std::runtime_error("no spare key codes left");
    KeyCode code = spare.back();
    spare.pop_back();
    KeySym both[2] = {sym, sym};
    // The same keysym goes in both columns, so Shift does not change the character.
    XChangeKeyboardMapping(dpy, code, 2, both, 1);
    impl_->bound[sym] = code;
  }
  XSync(dpy, False);
}

// A newline presses Return. Non-ASCII characters press their bound key, and throw if unbound.
// Other characters are looked up by their one-character keysym name, with space and '-' named
// explicitly, and upper-case letters get Shift. Each character is followed by a pause of
// `between`.
void XDriver::type(const std::string& text, std::chrono::milliseconds between) {
  for (uint32_t c : code_points(text)) {
    if (c == '\n') {
      key(XK_Return);
    } else if (c >= 0x80) {
      auto it = impl_->bound.find(unicode_keysym(c));
      if (it == impl_->bound.end()) throw std::runtime_error("type: character without a key; bind_keys() it first");
      XTestFakeKeyEvent(impl_->dpy, it->second, True, CurrentTime);
      XTestFakeKeyEvent(impl_->dpy, it->second, False, CurrentTime);
      XSync(impl_->dpy, False);
    } else {
      char name[2] = {char(c), 0};
      KeySym sym = c == ' ' ? XK_space : c == '-' ? XK_minus : XStringToKeysym(name);
      bool shift = std::isupper(static_cast<int>(c)) != 0;
      key(sym, shift);
    }
    std::this_thread::sleep_for(between);
  }
}

// The event goes to the window with an empty mask, so it reaches the client that created the
// window.
void XDriver::send_close(unsigned long win) {
  Display* dpy = impl_->dpy;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, win, False, NoEventMask, &ev);
  XSync(dpy, False);
}

// Sends _NET_WM_PING with a fresh stamp, so an answer to an earlier ping is not taken for this
// one. It then drains events until a matching reply arrives or the time-out passes. Other events
// read meanwhile are discarded. The root's event mask is restored afterwards.
bool XDriver::ping(unsigned long win, std::chrono::milliseconds timeout) {
  Display* dpy = impl_->dpy;
  const Window root = DefaultRootWindow(dpy);
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom ping_atom = XInternAtom(dpy, "_NET_WM_PING", False);
  // The answer goes to the root window with the substructure masks.
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy, root, &attrs);
  XSelectInput(dpy, root, attrs.your_event_mask | SubstructureNotifyMask);
  static long serial = 1000;
  const long stamp = ++serial;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(ping_atom);
  ev.xclient.data.l[1] = stamp;
  ev.xclient.data.l[2] = long(win);
  XSendEvent(dpy, win, False, NoEventMask, &ev);
  XSync(dpy, False);
  bool answered = false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!answered && std::chrono::steady_clock::now() < end) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ClientMessage && e.xclient.message_type == protocols && Atom(e.xclient.data.l[0]) == ping_atom &&
          e.xclient.data.l[1] == stamp)
        answered = true;
    }
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XSelectInput(dpy, root, attrs.your_event_mask);
  return answered;
}

// Returns -1 when the Damage extension is absent.
int XDriver::count_redraws(unsigned long win, std::chrono::milliseconds span) {
  Display* dpy = impl_->dpy;
  int ev_base = 0, err_base = 0;
  if (!XDamageQueryExtension(dpy, &ev_base, &err_base)) return -1;
  Damage dmg = XDamageCreate(dpy, win, XDamageReportNonEmpty);
  XSync(dpy, False);
  int redraws = 0;
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ev_base + XDamageNotify) {
        ++redraws;
        // With ReportNonEmpty a new report comes only after the damage is cleared, so each clear
        // re-arms it for the next redraw.
        XDamageSubtract(dpy, dmg, None, None);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XDamageDestroy(dpy, dmg);
  XSync(dpy, False);
  return redraws;
}

std::string ChildProcess::read_stdout() const { return read_text(stdout_path); }
std::string ChildProcess::read_stderr() const { return read_text(stderr_path); }

// Checks with WNOHANG every 20 ms. Example: exit(3) gives 3, and SIGKILL gives 128 + 9 = 137. Once
// reaped, `pid` becomes -1, and later calls return nothing at once.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid <= 0) return std::nullopt;
  std::optional<int> code;
  wait_until(
      [&] {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        return true;
      },
      timeout, std::chrono::milliseconds(20));
  return code;
}

// Blocks until the killed child is reaped, so no zombie remains.
void ChildProcess::kill_now() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

// The child inherits this process's environment minus `unset_env`, with `set_env` applied. stdout
// and stderr go to new files in `out_dir`, truncated, with mode 0600. argv[0] is the program's
// path. Throws with posix_spawn's error on failure.
ChildProcess spawn_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& set_env,
                           const std::vector<std::string>& unset_env, const std::filesystem::path& out_dir) {
  std::filesystem::create_directories(out_dir);
  ChildProcess child;
  child.stdout_path = out_dir / "stdout.txt";
  child.stderr_path = out_dir / "stderr.txt";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    std::string name = s.substr(0, s.find('='));
    // Names in set_env are dropped here and re-added below, so each appears exactly once.
    if (set_env.count(name)) continue;
    bool drop = false;
    for (const auto& u : unset_env) drop |= (u == name);
    if (!drop) env.push_back(s);
  }
  for (const auto& [k, v] : set_env) env.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // A copy, so data() yields the non-const char* that posix_spawn takes.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, child.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, child.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = posix_spawn(&child.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  return child;
}

}  // namespace drovane::testing
