// X11 capture: the root window read through MIT-SHM, the pointer drawn in from
// XFixes, and RandR screen-change events as display reconfigurations. The
// server's DAMAGE notices say when the screen changed (and which rows);
// without the extension a grab every interval is compared with the last one
// instead.
//
// Each stream and the reconfiguration watcher own a Display connection that
// only their own thread uses, so Xlib needs no global locking here. X errors
// on those connections (a grab racing a screen resize, say) are swallowed by a
// chained error handler instead of ending the process.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "drovane/base/log.h"
#include "drovane/base/thread.h"
#include "drovane/platform/capture.h"
#include "x11/our_display.h"

namespace drovane::platform {
namespace {

constexpr DisplayId kScreenDisplayId = 1;  // one X screen, one display

// A 64-bit digest of a grabbed picture (the rounds of a well-known
// non-cryptographic 64-bit hash over four lanes, then its avalanche): the
// poll compares the digest of each grab with the last one instead of keeping
// a second copy of the whole screen.
uint64_t picture_digest(const uint8_t* p, size_t n) {
  constexpr uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full, k3 = 0x165667B19E3779F9ull;
  auto round = [](uint64_t acc, uint64_t in) {
    acc += in * k2;
    acc = (acc << 31) | (acc >> 33);
    return acc * k1;
  };
  auto load = [](const uint8_t* q) {
    uint64_t v;
    std::memcpy(&v, q, 8);
    return v;
  };
  uint64_t a = k1 + k2, b = k2, c = 0, d = 0 - k1;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a = round(a, load(p + i));
    b = round(b, load(p + i + 8));
    c = round(c, load(p + i + 16));
    d = round(d, load(p + i + 24));
  }
  uint64_t h = ((a << 1) | (a >> 63)) + ((b << 7) | (b >> 57)) + ((c << 12) | (c >> 52)) + ((d << 18) | (d >> 46));
  for (uint64_t lane : {a, b, c, d}) h = (h ^ round(0, lane)) * k1 + k3;
  h += n;
  for (; i < n; ++i) h = ((h ^ (p[i] * k3)) << 11 | (h ^ (p[i] * k3)) >> 53) * k1;
  h ^= h >> 33;
  h *= k2;
  h ^= h >> 29;
  h *= k3;
  h ^= h >> 32;
  return h;
}

bool root_size(Display* d, uint32_t& w, uint32_t& h) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, DefaultRootWindow(d), &a) || a.width <= 0 || a.height <= 0) return false;
  w = static_cast<uint32_t>(a.width);
  h = static_cast<uint32_t>(a.height);
  return true;
}

// ---- scaling ----

// Bilinear scaling of BGRX rows with 8-bit weights; the source must be at
// least 1x1. Column taps are computed once per size.
struct Scaler {
  uint32_t sw = 0, sh = 0, dw = 0, dh = 0;
  std::vector<uint32_t> x0;
  std::vector<uint16_t> xf;

  void prepare(uint32_t src_w, uint32_t src_h, uint32_t dst_w, uint32_t dst_h) {
    if (src_w == sw && src_h == sh && dst_w == dw && dst_h == dh) return;
    sw = src_w, sh = src_h, dw = dst_w, dh = dst_h;
    x0.resize(dw);
    xf.resize(dw);
    for (uint32_t x = 0; x < dw; ++x) {
      // Centre of the destination pixel in source coordinates, 8 fractional bits.
      int64_t pos = ((2 * int64_t{x} + 1) * sw * 256) / (2 * int64_t{dw}) - 128;
      pos = std::clamp<int64_t>(pos, 0, (int64_t{sw} - 1) * 256);
      x0[x] = static_cast<uint32_t>(pos >> 8);
      xf[x] = static_cast<uint16_t>(pos & 255);
      if (x0[x] + 1 >= sw) xf[x] = 0;
    }
  }

  void run(const uint8_t* src, size_t src_stride, uint8_t* dst) const {
    for (uint32_t y = 0; y < dh; ++y) {
      int64_t pos = ((2 * int64_t{y} + 1) * sh * 256) / (2 * int64_t{dh}) - 128;
      pos = std::clamp<int64_t>(pos, 0, (int64_t{sh} - 1) * 256);
      uint32_t y0 = static_cast<uint32_t>(pos >> 8);
      uint32_t yf = static_cast<uint32_t>(pos & 255);
      uint32_t y1 = std::min(y0 + 1, sh - 1);
      const uint8_t* r0 = src + y0 * src_stride;
      const uint8_t* r1 = src + y1 * src_stride;
      uint8_t* out = dst + size_t{y} * dw * 4;
      for (uint32_t x = 0; x < dw; ++x) {
        const uint8_t* a = r0 + size_t{x0[x]} * 4;
        const uint8_t* b = r1 + size_t{x0[x]} * 4;
        uint32_t fx = xf[x];
        uint32_t step = fx ? 4 : 0;
        for (int c = 0; c < 4; ++c) {
          uint32_t top = a[c] * (256 - fx) + a[c + step] * fx;
          uint32_t bot = b[c] * (256 - fx) + b[c + step] * fx;
          out[x * 4 + c] = static_cast<uint8_t>((top * (256 - yf) + bot * yf + 32768) >> 16);
        }
      }
    }
  }
};

// ---- how the stream learns of changes ----

// Where a stream's news of a changed screen comes from.
enum class ChangeSource {
  Damage,       // the server's DAMAGE notices; only the damaged rows are read again
  DamageWhole,  // DAMAGE notices; each grab reads the whole screen
  Poll,         // a grab every interval, sent only when its digest differs
};

// DROVANE_CAPTURE_MODE chooses for tests and measurements: "poll" (the grab
// the server's notices replace) or "damage-whole"; otherwise damage notices
// with row bands. Measured on a 1920x1080 screen with a quarter of it
// changing, the row bands took the change to the frame slot in 0.9-1.0 ms
// against 1.3-1.5 ms for the whole grab, with less of the server's time and
// the same of ours.
ChangeSource requested_source() {
  const char* v = std::getenv("DROVANE_CAPTURE_MODE");
  if (v && std::strcmp(v, "poll") == 0) return ChangeSource::Poll;
  if (v && std::strcmp(v, "damage-whole") == 0) return ChangeSource::DamageWhole;
  return ChangeSource::Damage;
}

// The least time between two grabs: 33 ms (30 pictures a second, the most
// the session encodes), or DROVANE_CAPTURE_INTERVAL_MS (1 to 10000) where a
// test needs a slow rate to tell coalescing from delivery at once.
std::chrono::milliseconds min_frame_interval() {
  if (const char* v = std::getenv("DROVANE_CAPTURE_INTERVAL_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms >= 1 && ms <= 10000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(33);
}

void note_no_damage_once() {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true))
    base::debug_log("main", "(capture_x11) DAMAGE 확장 없음 — 일정 간격으로 화면 전체를 읽어 비교함");
}

// Rows [y, y + rows) of the screen.
struct RowBand {
  uint32_t y = 0, rows = 0;
};

// The damaged rows as few bands as pays: bands fewer than kBandJoinGap rows
// apart are read as one (each read is a round trip to the server), and when
// more than kMaxBands remain or they cover most of the screen the caller
// reads it whole (nullopt).
constexpr uint32_t kBandJoinGap = 64;
constexpr size_t kMaxBands = 6;
std::optional<std::vector<RowBand>> merge_bands(std::vector<RowBand> in, uint32_t height) {
  std::vector<RowBand> out;
  std::sort(in.begin(), in.end(), [](const RowBand& a, const RowBand& b) { return a.y < b.y; });
  uint64_t covered = 0;
  for (RowBand b : in) {
    if (b.y >= height || b.rows == 0) continue;
    b.rows = std::min(b.rows, height - b.y);
    if (!out.empty() && b.y <= out.back().y + out.back().rows + kBandJoinGap) {
      out.back().rows = std::max(out.back().y + out.back().rows, b.y + b.rows) - out.back().y;
    } else {
      out.push_back(b);
    }
  }
  for (const RowBand& b : out) covered += b.rows;
  if (out.size() > kMaxBands || covered * 4 > uint64_t{height} * 3) return std::nullopt;
  return out;
}

// ---- the stream ----

class X11CaptureStream : public CaptureStream {
 public:
  explicit X11CaptureStream(StreamConfig cfg) : cfg_(cfg) {}
  ~X11CaptureStream() override {
    (void)stop();
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  std::expected<void, std::string> add_output(OutputType type, OutputHandler handler) override {
    if (type != OutputType::Screen) return std::unexpected(std::string("only screen output is supported"));
    if (running_) return std::unexpected(std::string("stream already started"));
    handler_ = std::move(handler);
    return {};
  }

  std::expected<void, std::string> start() override {
    if (running_) return std::unexpected(std::string("stream already started"));
    if (!handler_) return std::unexpected(std::string("no output attached"));
    if (cfg_.width == 0 || cfg_.height == 0) return std::unexpected(std::string("zero frame size"));
    if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return std::unexpected(std::string("cannot make the stop event"));
    dpy_ = open_our_display();
    if (!dpy_) return std::unexpected(std::string("cannot open X display"));
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
      release_damage();
      release_image();
      close_our_display(dpy_);
      dpy_ = nullptr;
      return std::unexpected(std::move(text));
    };
    if (!XShmQueryExtension(dpy_)) return fail("MIT-SHM extension missing");
    int er = 0;
    has_fixes_ = XFixesQueryExtension(dpy_, &fixes_event_, &er);
    Visual* vis = DefaultVisual(dpy_, DefaultScreen(dpy_));
    int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
    if ((depth != 24 && depth != 32) || vis->red_mask != 0xff0000 || vis->green_mask != 0xff00 ||
        vis->blue_mask != 0xff || ImageByteOrder(dpy_) != LSBFirst)
      return fail("unsupported screen format (32-bit BGRX needed)");
    uint32_t w = 0, h = 0;
    if (!root_size(dpy_, w, h)) return fail("cannot read the root window size");
    if (!make_image(w, h)) return fail("cannot attach a shared-memory image");
    interval_ = min_frame_interval();
    source_ = requested_source();
    if (source_ != ChangeSource::Poll && !watch_damage()) {
      note_no_damage_once();
      source_ = ChangeSource::Poll;
    }
    stop_flag_ = false;
    auto t = base::spawn_named("drovane-x11-cap", [this] { run(); });
    if (!t) return fail("cannot start the capture thread");
    thread_ = std::move(*t);
    running_ = true;
    return {};
  }

  std::expected<void, std::string> stop() override {
    if (!running_) return {};
    stop_flag_ = true;
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    uint64_t drained = 0;
    (void)!read(wake_fd_, &drained, sizeof drained);
    running_ = false;
    release_damage();
    release_image();
    close_our_display(dpy_);
    dpy_ = nullptr;
    return {};
  }

 private:
  // Asks the server for a notice whenever the screen's picture goes from
  // unchanged to changed (and for pointer image changes), so the thread sleeps
  // until there is something to read.
  bool watch_damage() {
    int ev = 0, er = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(dpy_, &ev, &er) || !XDamageQueryVersion(dpy_, &major, &minor)) return false;
    if (!has_fixes_) return false;  // the damaged region is read through XFixes regions
    damage_event_ = ev;
    const unsigned long errs = our_display_error_count();
    damage_ = XDamageCreate(dpy_, DefaultRootWindow(dpy_), XDamageReportNonEmpty);
    parts_ = XFixesCreateRegion(dpy_, nullptr, 0);
    if (cfg_.shows_cursor) {
      XFixesSelectCursorInput(dpy_, DefaultRootWindow(dpy_), XFixesDisplayCursorNotifyMask);
      watch_pointer_motion();
    }
    XSync(dpy_, False);
    if (our_display_error_count() != errs) {
      release_damage();
      return false;
    }
    return true;
  }

  // Raw motion of every pointer device (real ones and the injected input's)
  // tells when to look where the pointer is; a warp brings no such event and
  // is caught by the next grab or a slow look.
  void watch_pointer_motion() {
    int ev = 0, er = 0, major = 2, minor = 2;
    if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &ev, &er)) return;
    if (XIQueryVersion(dpy_, &major, &minor) != Success) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    has_raw_motion_ = XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1) == Success;
  }

  void release_damage() {
    if (!dpy_) return;
    if (damage_) XDamageDestroy(dpy_, damage_);
    if (parts_) XFixesDestroyRegion(dpy_, parts_);
    damage_ = 0;
    parts_ = 0;
  }

  bool make_image(uint32_t w, uint32_t h) {
    release_image();
    img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), DefaultDepth(dpy_, DefaultScreen(dpy_)),
                           ZPixmap, nullptr, &shm_, w, h);
    if (!img_) return false;
    if (img_->bits_per_pixel != 32) {
      release_image();
      return false;
    }
    shm_.shmid = shmget(IPC_PRIVATE, size_t(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(img_);
      img_ = nullptr;
      return false;
    }
    void* addr = shmat(shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      XDestroyImage(img_);
      img_ = nullptr;
      return false;
    }
    shm_.shmaddr = img_->data = static_cast<char*>(addr);
    shm_.readOnly = False;
    unsigned long errs = our_display_error_count();
    bool ok = XShmAttach(dpy_, &shm_);
    XSync(dpy_, False);
    // Marked for removal now, so the segment goes away with the last detach
    // even if the process dies.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    attached_ = ok && our_display_error_count() == errs;
    if (!attached_) {
      release_image();
      return false;
    }
    img_w_ = w;
    img_h_ = h;
    have_prev_ = false;
    return true;
  }

  void release_image() {
    if (!img_) return;
    if (attached_) {
      XShmDetach(dpy_, &shm_);
      XSync(dpy_, False);
      attached_ = false;
    }
    shmdt(shm_.shmaddr);
    img_->data = nullptr;
    XDestroyImage(img_);
    img_ = nullptr;
  }

  // Draws the pointer image (premultiplied ARGB) over the grabbed picture.
  void draw_cursor(const XFixesCursorImage* ci) {
    int left = ci->x - ci->xhot, top = ci->y - ci->yhot;
    auto* base = reinterpret_cast<uint8_t*>(img_->data);
    for (int cy = 0; cy < ci->height; ++cy) {
      int y = top + cy;
      if (y < 0 || y >= int(img_h_)) continue;
      for (int cx = 0; cx < ci->width; ++cx) {
        int x = left + cx;
        if (x < 0 || x >= int(img_w_)) continue;
        auto argb = static_cast<uint32_t>(ci->pixels[size_t(cy) * ci->width + cx]);
        uint32_t a = argb >> 24;
        if (a == 0) continue;
        uint8_t* p = base + size_t(y) * img_->bytes_per_line + size_t(x) * 4;
        uint32_t inv = 255 - a;
        p[0] = uint8_t(std::min<uint32_t>(255, (argb & 255) + (p[0] * inv + 127) / 255));
        p[1] = uint8_t(std::min<uint32_t>(255, ((argb >> 8) & 255) + (p[1] * inv + 127) / 255));
        p[2] = uint8_t(std::min<uint32_t>(255, ((argb >> 16) & 255) + (p[2] * inv + 127) / 255));
      }
    }
  }

  // Sleeps until the stop event, until the X connection has input (when
  // watched) or for `timeout` (negative: no limit). False once stopping.
  bool sleep_for(std::chrono::milliseconds timeout, bool watch_x) {
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {watch_x ? ConnectionNumber(dpy_) : -1, POLLIN, 0}};
    const int ms = timeout.count() < 0 ? -1 : int(std::min<int64_t>(timeout.count(), 60'000));
    (void)poll(p, 2, ms);
    return !stop_flag_.load();
  }

  void run() {
    if (source_ == ChangeSource::Poll) {
      run_polled();
    } else {
      run_on_damage();
    }
  }

  // The fallback: a grab every interval, sent when the picture or the
  // pointer differs from the last one sent.
  void run_polled() {
    bool first = true;
    while (!stop_flag_.load()) {
      if (!first && !sleep_for(interval_, false)) return;
      first = false;
      grab_polled();
    }
  }

  // A grab as soon as the server reports a change, but never sooner than the
  // interval after the last one: a change after a quiet spell goes out at
  // once, quicker ones are taken together at the frame rate. The pointer's
  // position is not damage; while it is drawn in, it is looked up after raw
  // motion events and every 500 ms (every interval without those events).
  void run_on_damage() {
    using Clock = std::chrono::steady_clock;
    const bool watch_pointer = cfg_.shows_cursor && has_fixes_;
    const auto pointer_every = has_raw_motion_ ? std::chrono::milliseconds(500) : interval_;
    bool dirty = true;  // the first picture goes out at once
    std::optional<Clock::time_point> last_grab;
    Clock::time_point next_pointer = Clock::now() + pointer_every;
    while (!stop_flag_.load()) {
      bool motion = false;
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == damage_event_ + XDamageNotify || e.type == fixes_event_ + XFixesCursorNotify) dirty = true;
        if (e.type == GenericEvent && e.xcookie.extension == xi_opcode_ && e.xcookie.evtype == XI_RawMotion)
          motion = true;
      }
      Clock::time_point now = Clock::now();
      if (watch_pointer && (motion || now >= next_pointer)) {
        if (pointer_moved()) dirty = true;
        next_pointer = now + pointer_every;
      }
      if (dirty && (!last_grab || now - *last_grab >= interval_)) {
        last_grab = now;
        // A grab that failed (a screen resize racing it) is tried again one
        // interval later; the damage it took is then read as a whole screen.
        dirty = !grab_damaged();
        continue;
      }
      // The round trips above may have queued notices the socket no longer
      // shows; those are taken before sleeping on it.
      if (XPending(dpy_)) continue;
      std::optional<Clock::time_point> until;
      if (dirty) until = *last_grab + interval_;
      if (watch_pointer && (!until || next_pointer < *until)) until = next_pointer;
      auto wait = std::chrono::milliseconds(-1);
      if (until)
        wait =
            std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()));
      if (!sleep_for(wait, true)) return;
    }
  }

  bool pointer_moved() {
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    return rx != prev_cursor_.x || ry != prev_cursor_.y;
  }

  // The rows a pointer image covers on the screen.
  RowBand cursor_rows(const XFixesCursorImage* ci) const {
    int top = std::clamp(int(ci->y) - int(ci->yhot), 0, int(img_h_));
    int bottom = std::clamp(int(ci->y) - int(ci->yhot) + int(ci->height), 0, int(img_h_));
    return {uint32_t(top), uint32_t(bottom - top)};
  }

  bool grab_damaged() {
    uint32_t w = 0, h = 0;
    if (!root_size(dpy_, w, h)) return false;
    if ((w != img_w_ || h != img_h_) && !make_image(w, h)) return false;
    // What changed since the last grab is taken from the server before the
    // grab: whatever is drawn after this brings a new notice.
    std::vector<RowBand> bands;
    bool whole = source_ == ChangeSource::DamageWhole || !have_prev_;
    if (whole) {
      XDamageSubtract(dpy_, damage_, None, None);
    } else {
      XDamageSubtract(dpy_, damage_, None, parts_);
      int n = 0;
      if (XRectangle* r = XFixesFetchRegion(dpy_, parts_, &n)) {
        for (int i = 0; i < n; ++i)
          if (r[i].y + r[i].height > 0)
            bands.push_back({uint32_t(std::max<int>(0, r[i].y)), uint32_t(r[i].height + std::min<int>(0, r[i].y))});
        XFree(r);
      } else {
        whole = true;
      }
    }
    XFixesCursorImage* ci = (cfg_.shows_cursor && has_fixes_) ? XFixesGetCursorImage(dpy_) : nullptr;
    std::optional<std::vector<RowBand>> merged;
    bool draw_pointer = ci != nullptr;
    if (!whole) {
      merged = merge_bands(bands, img_h_);
      // The pointer was drawn into the picture. Where it stays the same and
      // nothing under it is read again, it is right as it is; otherwise its
      // old rows are read again to take it out, its new rows to draw it on a
      // clean picture.
      const bool same_pointer = ci && cursor_band_.rows && ci->x == prev_cursor_.x && ci->y == prev_cursor_.y &&
                                ci->cursor_serial == prev_cursor_.serial;
      auto touches_pointer = [&](const RowBand& b) {
        return b.y < cursor_band_.y + cursor_band_.rows && cursor_band_.y < b.y + b.rows;
      };
      if (merged && same_pointer && std::none_of(merged->begin(), merged->end(), touches_pointer)) {
        draw_pointer = false;
      } else if (merged) {
        if (cursor_band_.rows) bands.push_back(cursor_band_);
        if (ci) bands.push_back(cursor_rows(ci));
        merged = merge_bands(std::move(bands), img_h_);
      }
      whole = !merged;
      if (whole) draw_pointer = ci != nullptr;
    }
    bool ok = true;
    if (whole) {
      ok = XShmGetImage(dpy_, DefaultRootWindow(dpy_), img_, 0, 0, AllPlanes);
    } else {
      for (const RowBand& b : *merged) {
        // An image header over the band's rows of the same shared segment:
        // the server writes them where they belong in the whole picture.
        XImage part = *img_;
        part.height = int(b.rows);
        part.data = img_->data + size_t(b.y) * img_->bytes_per_line;
        if (!XShmGetImage(dpy_, DefaultRootWindow(dpy_), &part, 0, int(b.y), AllPlanes)) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) {
      have_prev_ = false;  // the picture is partly stale now
      if (ci) XFree(ci);
      return false;
    }
    const bool nothing_new = !whole && merged->empty();
    have_prev_ = true;
    // Beyond the rows read again, only the pointer's old and new rows can
    // differ from the picture delivered last, and those were read again too.
    std::optional<std::vector<RowSpan>> changed;
    if (!whole) {
      changed.emplace();
      for (const RowBand& b : *merged) changed->push_back({b.y, b.rows});
    }
    if (draw_pointer) {
      prev_cursor_ = {ci->x, ci->y, ci->cursor_serial};
      cursor_band_ = cursor_rows(ci);
      draw_cursor(ci);
    } else if (!ci) {
      cursor_band_ = {};
    }
    if (ci) XFree(ci);
    if (!nothing_new) deliver(std::move(changed));
    return true;
  }

  void grab_polled() {
    uint32_t w = 0, h = 0;
    if (!root_size(dpy_, w, h)) return;
    if ((w != img_w_ || h != img_h_) && !make_image(w, h)) return;
    if (!XShmGetImage(dpy_, DefaultRootWindow(dpy_), img_, 0, 0, AllPlanes)) return;
    XFixesCursorImage* ci = (cfg_.shows_cursor && has_fixes_) ? XFixesGetCursorImage(dpy_) : nullptr;
    // A frame goes out only when the picture or the pointer changed.
    const size_t bytes = size_t(img_->bytes_per_line) * img_h_;
    CursorState cs{};
    if (ci) cs = {ci->x, ci->y, ci->cursor_serial};
    const uint64_t digest = picture_digest(reinterpret_cast<const uint8_t*>(img_->data), bytes);
    bool same = have_prev_ && prev_bytes_ == bytes && cs.x == prev_cursor_.x && cs.y == prev_cursor_.y &&
                cs.serial == prev_cursor_.serial && digest == prev_digest_;
    if (same) {
      if (ci) XFree(ci);
      return;
    }
    have_prev_ = true;
    prev_digest_ = digest;
    prev_bytes_ = bytes;
    prev_cursor_ = cs;
    if (ci) {
      draw_cursor(ci);
      XFree(ci);
    }
    deliver(std::nullopt);
  }

  // Hands the picture (scaled to the configured size when it differs) to the
  // output handler as one complete frame, numbered, with the rows that changed
  // since the last one when they are known (not through the scaler).
  void deliver(std::optional<std::vector<RowSpan>> changed) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(img_->data);
    const size_t bytes = size_t(img_->bytes_per_line) * img_h_;
    PixelBufferView view{};
    if (cfg_.width == img_w_ && cfg_.height == img_h_) {
      view = {src, bytes, img_w_, img_h_, size_t(img_->bytes_per_line), false};
    } else {
      out_.resize(size_t(cfg_.width) * cfg_.height * 4);
      scaler_.prepare(img_w_, img_h_, cfg_.width, cfg_.height);
      scaler_.run(src, size_t(img_->bytes_per_line), out_.data());
      view = {out_.data(), out_.size(), cfg_.width, cfg_.height, size_t(cfg_.width) * 4, false};
      changed.reset();
    }
    CaptureSample sample;
    sample.status = static_cast<uint32_t>(FrameStatus::Complete);
    sample.pixels = view;
    sample.number = ++delivered_;
    sample.changed_rows = std::move(changed);
    handler_(sample, OutputType::Screen);
  }

  struct CursorState {
    int x = -1, y = -1;
    unsigned long serial = 0;
  };

  StreamConfig cfg_;
  OutputHandler handler_;
  Display* dpy_ = nullptr;
  bool has_fixes_ = false;
  int fixes_event_ = 0;
  ChangeSource source_ = ChangeSource::Damage;
  std::chrono::milliseconds interval_{33};
  Damage damage_ = 0;
  XserverRegion parts_ = 0;  // the damaged region taken at a grab
  int damage_event_ = 0;
  int xi_opcode_ = -1;
  bool has_raw_motion_ = false;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  uint32_t img_w_ = 0, img_h_ = 0;
  std::vector<uint8_t> out_;
  // The image holds a whole picture from earlier grabs (the damage path reads
  // only what changed into it); the poll path also keeps its digest and size.
  bool have_prev_ = false;
  uint64_t prev_digest_ = 0;
  size_t prev_bytes_ = 0;
  CursorState prev_cursor_;
  RowBand cursor_band_;     // rows of the pointer drawn into the image
  uint64_t delivered_ = 0;  // samples handed out so far
  Scaler scaler_;
  bool running_ = false;
  std::thread thread_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_flag_{false};
};

// ---- reconfiguration watcher ----

class ReconfigurationWatcher {
 public:
  ~ReconfigurationWatcher() { stop(); }

  void add(ReconfigurationCallback cb, void* user) {
    std::lock_guard lk(mu_);
    cbs_.emplace_back(cb, user);
    if (!thread_.joinable()) start_locked();  // also retries a failed start
  }

  void remove(ReconfigurationCallback cb, void* user) {
    bool stop_now = false;
    {
      std::lock_guard lk(mu_);
      auto it = std::find(cbs_.begin(), cbs_.end(), std::make_pair(cb, user));
      if (it != cbs_.end()) cbs_.erase(it);
      stop_now = cbs_.empty();
    }
    // Removal also guarantees the callback is not running any more: either
    // the watcher thread is joined, or a delivery in progress is waited out.
    if (stop_now) {
      stop();
    } else {
      std::lock_guard dl(deliver_mu_);
    }
  }

 private:
  void start_locked() {
    stop_ = false;
    dpy_ = open_our_display();
    int ev = 0, er = 0;
    if (!dpy_ || !XRRQueryExtension(dpy_, &ev, &er)) {
      close_our_display(dpy_);
      dpy_ = nullptr;
      return;
    }
    rr_event_base_ = ev;
    XRRSelectInput(dpy_, DefaultRootWindow(dpy_), RRScreenChangeNotifyMask);
    XFlush(dpy_);
    auto t = base::spawn_named("drovane-x11-rr", [this] { run(); });
    if (t) {
      thread_ = std::move(*t);
    } else {
      close_our_display(dpy_);
      dpy_ = nullptr;
    }
  }

  void stop() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      t = std::move(thread_);
    }
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    std::lock_guard lk(mu_);
    if (dpy_ && !thread_.joinable()) {
      close_our_display(dpy_);
      dpy_ = nullptr;
    }
  }

  void run() {
    int fd = ConnectionNumber(dpy_);
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
      }
      if (!XPending(dpy_)) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type != rr_event_base_ + RRScreenChangeNotify) continue;
      XRRUpdateConfiguration(&e);
      // The X server tells only that the change is done, which is the only
      // notice the capture acts on.
      std::lock_guard dl(deliver_mu_);
      std::vector<std::pair<ReconfigurationCallback, void*>> cbs;
      {
        std::lock_guard lk(mu_);
        cbs = cbs_;
      }
      for (auto& [cb, user] : cbs) cb(kScreenDisplayId, kDisplaySetModeFlag, user);
    }
  }

  std::mutex mu_;
  std::mutex deliver_mu_;
  std::vector<std::pair<ReconfigurationCallback, void*>> cbs_;
  std::thread thread_;
  Display* dpy_ = nullptr;
  int rr_event_base_ = 0;
  bool stop_ = false;
};

class X11CaptureBackend : public CaptureBackend {
 public:
  ~X11CaptureBackend() override {
    std::lock_guard lk(mu_);
    close_our_display(query_dpy_);
  }

  std::expected<std::vector<DisplayInfo>, std::string> shareable_displays() override {
    std::lock_guard lk(mu_);
    Display* d = query_display();
    if (!d) return std::unexpected(std::string("cannot open X display"));
    uint32_t w = 0, h = 0;
    if (!root_size(d, w, h)) return std::unexpected(std::string("cannot read the root window size"));
    return std::vector<DisplayInfo>{{kScreenDisplayId, w, h}};
  }

  DisplayId main_display_id() override { return kScreenDisplayId; }

  std::optional<PixelSize> display_mode_pixels(DisplayId display) override {
    if (display != kScreenDisplayId) return std::nullopt;
    std::lock_guard lk(mu_);
    Display* d = query_display();
    uint32_t w = 0, h = 0;
    if (!d || !root_size(d, w, h)) return std::nullopt;
    return PixelSize{w, h};
  }

  std::expected<std::unique_ptr<CaptureStream>, std::string> create_stream(DisplayId display,
                                                                           const StreamConfig& config) override {
    if (display != kScreenDisplayId) return std::unexpected(std::string("unknown display"));
    return std::make_unique<X11CaptureStream>(config);
  }

  void register_reconfiguration_callback(ReconfigurationCallback cb, void* user_data) override {
    watcher_.add(cb, user_data);
  }
  void remove_reconfiguration_callback(ReconfigurationCallback cb, void* user_data) override {
    watcher_.remove(cb, user_data);
  }

 private:
  // One connection kept open for the backend's queries. Besides saving a
  // connection per question, it keeps a server that resets when its last
  // client leaves (Xvfb's default) from resetting between two captures.
  Display* query_display() {
    if (!query_dpy_) query_dpy_ = open_our_display();
    return query_dpy_;
  }

  std::mutex mu_;
  Display* query_dpy_ = nullptr;
  ReconfigurationWatcher watcher_;
};

}  // namespace

std::shared_ptr<CaptureBackend> make_x11_capture_backend() { return std::make_shared<X11CaptureBackend>(); }

}  // namespace drovane::platform
