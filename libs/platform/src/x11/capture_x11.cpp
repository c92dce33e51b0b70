// X11 capture: the root window read through MIT-SHM, the pointer drawn in from
// XFixes, and RandR screen-change events as display reconfigurations.
//
// Each stream and the reconfiguration watcher own a Display connection that
// only their own thread uses, so Xlib needs no global locking here. X errors
// on those connections (a grab racing a screen resize, say) are swallowed by a
// chained error handler instead of ending the process.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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
  if (!XGetWindowAttributes(d, DefaultRootWindow(d), &a) || a.width <= 0 || a.height <= 0)
    return false;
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

// ---- the stream ----

class X11CaptureStream : public CaptureStream {
 public:
  explicit X11CaptureStream(StreamConfig cfg) : cfg_(cfg) {}
  ~X11CaptureStream() override { (void)stop(); }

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
    dpy_ = open_our_display();
    if (!dpy_) return std::unexpected(std::string("cannot open X display"));
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
      release_image();
      close_our_display(dpy_);
      dpy_ = nullptr;
      return std::unexpected(std::move(text));
    };
    if (!XShmQueryExtension(dpy_)) return fail("MIT-SHM extension missing");
    int ev = 0, er = 0;
    has_fixes_ = XFixesQueryExtension(dpy_, &ev, &er);
    Visual* vis = DefaultVisual(dpy_, DefaultScreen(dpy_));
    int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
    if ((depth != 24 && depth != 32) || vis->red_mask != 0xff0000 || vis->green_mask != 0xff00 ||
        vis->blue_mask != 0xff || ImageByteOrder(dpy_) != LSBFirst)
      return fail("unsupported screen format (32-bit BGRX needed)");
    uint32_t w = 0, h = 0;
    if (!root_size(dpy_, w, h)) return fail("cannot read the root window size");
    if (!make_image(w, h)) return fail("cannot attach a shared-memory image");
    stop_flag_ = false;
    auto t = base::spawn_named("drovane-x11-cap", [this] { run(); });
    if (!t) return fail("cannot start the capture thread");
    thread_ = std::move(*t);
    running_ = true;
    return {};
  }

  std::expected<void, std::string> stop() override {
    if (!running_) return {};
    {
      std::lock_guard lk(mu_);
      stop_flag_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    running_ = false;
    release_image();
    close_our_display(dpy_);
    dpy_ = nullptr;
    return {};
  }

 private:
  bool make_image(uint32_t w, uint32_t h) {
    release_image();
    img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)),
                           DefaultDepth(dpy_, DefaultScreen(dpy_)), ZPixmap, nullptr, &shm_, w, h);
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

  void run() {
    using namespace std::chrono;
    const auto interval = milliseconds(33);
    bool first = true;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (!first && cv_.wait_for(lk, interval, [&] { return stop_flag_; })) return;
        if (stop_flag_) return;
      }
      first = false;
      grab_once();
    }
  }

  void grab_once() {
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
    const uint8_t* src = reinterpret_cast<const uint8_t*>(img_->data);
    PixelBufferView view{};
    if (cfg_.width == img_w_ && cfg_.height == img_h_) {
      view = {src, bytes, img_w_, img_h_, size_t(img_->bytes_per_line), false};
    } else {
      out_.resize(size_t(cfg_.width) * cfg_.height * 4);
      scaler_.prepare(img_w_, img_h_, cfg_.width, cfg_.height);
      scaler_.run(src, size_t(img_->bytes_per_line), out_.data());
      view = {out_.data(), out_.size(), cfg_.width, cfg_.height, size_t(cfg_.width) * 4, false};
    }
    CaptureSample sample;
    sample.status = static_cast<uint32_t>(FrameStatus::Complete);
    sample.pixels = view;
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
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  uint32_t img_w_ = 0, img_h_ = 0;
  std::vector<uint8_t> out_;
  bool have_prev_ = false;  // the last grab that went out: its digest and size
  uint64_t prev_digest_ = 0;
  size_t prev_bytes_ = 0;
  CursorState prev_cursor_;
  Scaler scaler_;
  bool running_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_flag_ = false;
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

  std::expected<std::unique_ptr<CaptureStream>, std::string> create_stream(
      DisplayId display, const StreamConfig& config) override {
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

std::shared_ptr<CaptureBackend> make_x11_capture_backend() {
  return std::make_shared<X11CaptureBackend>();
}

}  // namespace drovane::platform
