// The general pasteboard on X11: the CLIPBOARD selection.
//
// X has no stored clipboard: the owner of the selection serves every request
// itself. So while we own CLIPBOARD a thread of our own, with its own
// connection and an invisible (never mapped) window, answers the requests,
// sending large data in INCR pieces. Reads go through a second connection
// owned by the calling thread, so that reading back our own contents is an
// ordinary request that the serving thread answers.
//
// The change count follows XFixes selection notices. Our own writes are
// counted by the write itself, before it returns, and the notice they cause
// later is recognised by its owner window and not counted again; this keeps
// the caller's "read the count after my own write" free of races.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "drovane/base/thread.h"
#include "drovane/platform/pasteboard.h"
#include "x11/our_display.h"
#include "x11/pasteboard_image.h"
#include "x11/pasteboard_text.h"

namespace drovane::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr auto kConvertTimeout = std::chrono::milliseconds(2000);
constexpr auto kOwnTimeout = std::chrono::seconds(5);
constexpr auto kIncrIdleLimit = std::chrono::seconds(10);
constexpr size_t kIncrChunk = 256 * 1024;
// Foreign selection data larger than this is not read (it could only be an
// image beyond what the clipboard carries anyway).
constexpr size_t kMaxReadBytes = (256u << 20) + (1u << 20);

// ---- what we serve while we own CLIPBOARD ----

struct Offer {
  Atom target;
  Atom type;
  std::shared_ptr<const Bytes> data;
};

struct Content {
  std::vector<Offer> offers;
};

struct IncrTransfer {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const Bytes> data;
  size_t offset = 0;
  Clock::time_point last;
};

class X11Pasteboard final : public Pasteboard {
 public:
  static std::expected<std::unique_ptr<Pasteboard>, std::string> open() {
    std::unique_ptr<X11Pasteboard> pb(new X11Pasteboard());
    if (auto err = pb->init(); !err.empty()) return std::unexpected(err);
    return pb;
  }

  ~X11Pasteboard() override {
    if (server_.joinable()) {
      {
        std::lock_guard lk(cmd_mu_);
        stop_ = true;
      }
      wake();
      server_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    close_our_display(sd_);
    close_our_display(rd_);
  }

  int64_t pasteboard_change_count() override { return change_count_.load(); }

  bool has_file_urls() override {
    std::lock_guard lk(read_mu_);
    return !read_file_paths_locked().empty();
  }

  std::optional<std::vector<std::string>> read_pasteboard_file_urls() override {
    std::lock_guard lk(read_mu_);
    auto paths = read_file_paths_locked();
    if (paths.empty()) return std::nullopt;
    return paths;
  }

  std::expected<std::string, std::string> read_pasteboard_string() override {
    std::lock_guard lk(read_mu_);
    if (XGetSelectionOwner(rd_, a_clipboard_) == None) return std::string();
    bool timed_out = false;
    auto targets = read_targets_locked(timed_out);
    if (timed_out) return std::unexpected(std::string("CLIPBOARD 소유자가 응답하지 않음 (TARGETS)"));
    auto offered = [&](Atom a) { return !targets || targets->count(a) > 0; };
    for (Atom want : {a_utf8_, a_text_plain_utf8_, XA_STRING}) {
      if (!offered(want)) continue;
      Atom type = None;
      auto data = convert_locked(want, type, timed_out);
      if (timed_out) return std::unexpected(std::string("CLIPBOARD 소유자가 응답하지 않음"));
      if (!data) continue;
      std::string_view raw(reinterpret_cast<const char*>(data->data()), data->size());
      while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
      if (want == XA_STRING && type == XA_STRING) return x11::latin1_to_utf8(raw);
      return x11::sanitize_utf8(raw);
    }
    return std::string();
  }

  std::optional<PasteboardImage> read_pasteboard_image() override {
    std::lock_guard lk(read_mu_);
    if (XGetSelectionOwner(rd_, a_clipboard_) == None) return std::nullopt;
    bool timed_out = false;
    auto targets = read_targets_locked(timed_out);
    if (!targets) return std::nullopt;
    if (targets->count(a_image_tiff_)) {
      Atom type = None;
      if (auto data = convert_locked(a_image_tiff_, type, timed_out))
        if (auto img = x11::decode_tiff_rgba(*data)) return img;
    }
    if (targets->count(a_image_png_)) {
      Atom type = None;
      if (auto data = convert_locked(a_image_png_, type, timed_out))
        if (auto img = x11::decode_png_rgba(*data)) return img;
    }
    if (targets->count(a_image_jpeg_)) {
      Atom type = None;
      if (auto data = convert_locked(a_image_jpeg_, type, timed_out))
        if (auto img = x11::decode_jpeg_rgba(*data)) return img;
    }
    return std::nullopt;
  }

  bool write_pasteboard_string(std::string_view text) override {
    auto data = std::make_shared<const Bytes>(text.begin(), text.end());
    Content c;
    c.offers.push_back({a_utf8_, a_utf8_, data});
    c.offers.push_back({a_text_plain_utf8_, a_text_plain_utf8_, data});
    return own(std::make_shared<Content>(std::move(c)));
  }

  bool write_pasteboard_image(const PasteboardImage& image) override {
    auto tiff = x11::encode_tiff_rgba(image);
    if (!tiff) return false;
    Content c;
    c.offers.push_back({a_image_tiff_, a_image_tiff_, std::make_shared<const Bytes>(std::move(*tiff))});
    return own(std::make_shared<Content>(std::move(c)));
  }

  bool write_pasteboard_file_urls(const std::vector<std::string>& paths) override {
    if (paths.empty()) return false;
    std::string list;
    for (const auto& p : paths) {
      if (p.empty() || p.front() != '/') return false;
      list += x11::file_uri(p);
      list += "\r\n";
    }
    Content c;
    c.offers.push_back({a_uri_list_, a_uri_list_, std::make_shared<const Bytes>(list.begin(), list.end())});
    return own(std::make_shared<Content>(std::move(c)));
  }

 private:
  X11Pasteboard() = default;

  std::string init() {
    rd_ = open_our_display();
    sd_ = open_our_display();
    if (!rd_ || !sd_) return "X 디스플레이를 열 수 없음";
    int ev = 0, err = 0;
    if (!XFixesQueryExtension(sd_, &fixes_event_base_, &err)) return "XFIXES 확장 없음";
    int major = 0, minor = 0;
    if (!XFixesQueryVersion(sd_, &major, &minor) || major < 1) return "XFIXES 1.0 이상 필요";
    (void)ev;

    for (Display* d : {rd_, sd_}) {
      Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
      XSelectInput(d, w, PropertyChangeMask);
      (d == rd_ ? rwin_ : swin_) = w;
    }
    auto atom = [&](Display* d, const char* n) { return XInternAtom(d, n, False); };
    // Atoms are server-wide; the same values serve both connections.
    a_clipboard_ = atom(sd_, "CLIPBOARD");
    a_targets_ = atom(sd_, "TARGETS");
    a_timestamp_ = atom(sd_, "TIMESTAMP");
    a_incr_ = atom(sd_, "INCR");
    a_utf8_ = atom(sd_, "UTF8_STRING");
    a_text_plain_utf8_ = atom(sd_, "text/plain;charset=utf-8");
    a_image_tiff_ = atom(sd_, "image/tiff");
    a_image_png_ = atom(sd_, "image/png");
    a_image_jpeg_ = atom(sd_, "image/jpeg");
    a_uri_list_ = atom(sd_, "text/uri-list");
    a_stamp_prop_ = atom(sd_, "_DROVANE_CLIP_STAMP");
    for (int i = 0; i < 8; ++i) a_sel_props_[i] = atom(sd_, ("_DROVANE_CLIP_SEL" + std::to_string(i)).c_str());

    XFixesSelectSelectionInput(sd_, DefaultRootWindow(sd_), a_clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    long max_words = XExtendedMaxRequestSize(sd_);
    if (max_words == 0) max_words = XMaxRequestSize(sd_);
    incr_threshold_ = std::min<size_t>(static_cast<size_t>(max_words) * 4 - 1024, 1u << 20);
    XSync(sd_, False);
    XSync(rd_, False);

    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return "eventfd 실패";
    auto t = base::spawn_named("clip-x11-owner", [this] { serve(); });
    if (!t) return "선택 영역 스레드를 시작할 수 없음";
    server_ = std::move(*t);
    return {};
  }

  // ---- the serving thread ----

  struct OwnCommand {
    std::shared_ptr<const Content> content;
    std::promise<bool> done;
  };

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  bool own(std::shared_ptr<const Content> content) {
    auto cmd = std::make_shared<OwnCommand>();
    cmd->content = std::move(content);
    auto fut = cmd->done.get_future();
    {
      std::lock_guard lk(cmd_mu_);
      commands_.push_back(cmd);
    }
    wake();
    if (fut.wait_for(kOwnTimeout) != std::future_status::ready) return false;
    return fut.get();
  }

  void serve() {
    while (true) {
      std::deque<std::shared_ptr<OwnCommand>> cmds;
      {
        std::lock_guard lk(cmd_mu_);
        cmds.swap(commands_);
        if (stop_) {
          for (auto& c : cmds) c->done.set_value(false);
          break;
        }
      }
      for (auto& c : cmds) c->done.set_value(take_ownership(c->content));
      while (XPending(sd_)) {
        XEvent e;
        XNextEvent(sd_, &e);
        handle_event(e);
      }
      drop_idle_incr();
      XFlush(sd_);
      pollfd fds[2] = {{ConnectionNumber(sd_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, incr_.empty() ? 1000 : 200);
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
      }
    }
  }

  // A server timestamp for SetSelectionOwner (ICCCM asks for a real one):
  // touch a property of our window and take the time of its notice.
  Time server_time() {
    XChangeProperty(sd_, swin_, a_stamp_prop_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    struct Want {
      Window w;
      Atom a;
    } want{swin_, a_stamp_prop_};
    XIfEvent(
        sd_, &e,
        [](Display*, XEvent* ev, XPointer arg) -> Bool {
          auto* w = reinterpret_cast<Want*>(arg);
          return ev->type == PropertyNotify && ev->xproperty.window == w->w && ev->xproperty.atom == w->a;
        },
        reinterpret_cast<XPointer>(&want));
    return e.xproperty.time;
  }

  bool take_ownership(std::shared_ptr<const Content> content) {
    Time t = server_time();
    XSetSelectionOwner(sd_, a_clipboard_, swin_, t);
    if (XGetSelectionOwner(sd_, a_clipboard_) != swin_) {
      content_.reset();
      return false;
    }
    content_ = std::move(content);
    own_time_ = t;
    // Counted here, before the writer returns; the XFixes notice of this
    // change names our window and is skipped.
    change_count_.fetch_add(1);
    return true;
  }

  void handle_event(XEvent& e) {
    if (e.type == fixes_event_base_ + XFixesSelectionNotify) {
      auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&e);
      if (n->selection != a_clipboard_) return;
      if (n->subtype == XFixesSetSelectionOwnerNotify && n->owner == swin_) return;
      change_count_.fetch_add(1);
      return;
    }
    switch (e.type) {
      case SelectionClear:
        // Commands run before queued events, so this may be the notice of a
        // takeover that our own later write has undone already: only when we
        // no longer own the selection is there nothing to serve.
        if (e.xselectionclear.selection == a_clipboard_ && e.xselectionclear.window == swin_ &&
            XGetSelectionOwner(sd_, a_clipboard_) != swin_)
          content_.reset();
        break;
      case SelectionRequest:
        answer_request(e.xselectionrequest);
        break;
      case PropertyNotify:
        if (e.xproperty.state == PropertyDelete) continue_incr(e.xproperty.window, e.xproperty.atom);
        break;
      default:
        break;
    }
  }

  void answer_request(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.property = None;
    reply.time = r.time;
    // Obsolete clients give no property: the target names it then.
    Atom prop = r.property == None ? r.target : r.property;
    bool current = r.time == CurrentTime || r.time >= own_time_;
    if (r.selection == a_clipboard_ && r.owner == swin_ && content_ && current) {
      if (r.target == a_targets_) {
        std::vector<Atom> atoms{a_targets_, a_timestamp_};
        for (const auto& o : content_->offers) atoms.push_back(o.target);
        XChangeProperty(sd_, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.property = prop;
      } else if (r.target == a_timestamp_) {
        long t = static_cast<long>(own_time_);
        XChangeProperty(sd_, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.property = prop;
      } else {
        for (const auto& o : content_->offers) {
          if (o.target != r.target) continue;
          send_data(r.requestor, prop, o);
          reply.property = prop;
          break;
        }
      }
    }
    XSendEvent(sd_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(sd_);
  }

  void send_data(Window requestor, Atom prop, const Offer& o) {
    const Bytes& d = *o.data;
    if (d.size() <= incr_threshold_) {
      XChangeProperty(sd_, requestor, prop, o.type, 8, PropModeReplace, d.data(), static_cast<int>(d.size()));
      return;
    }
    // INCR: announce the size, then one piece per deletion of the property.
    XSelectInput(sd_, requestor, PropertyChangeMask);
    long size = static_cast<long>(d.size());
    XChangeProperty(sd_, requestor, prop, a_incr_, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                    1);
    incr_.push_back({requestor, prop, o.type, o.data, 0, Clock::now()});
  }

  void continue_incr(Window w, Atom prop) {
    for (auto it = incr_.begin(); it != incr_.end(); ++it) {
      if (it->requestor != w || it->property != prop) continue;
      const Bytes& d = *it->data;
      size_t n = std::min(kIncrChunk, d.size() - it->offset);
      // The final, empty piece ends the transfer.
      XChangeProperty(sd_, w, prop, it->type, 8, PropModeReplace, d.data() + it->offset, static_cast<int>(n));
      it->last = Clock::now();
      if (n == 0) {
        incr_.erase(it);
        stop_watching(w);
      } else {
        it->offset += n;
      }
      XFlush(sd_);
      return;
    }
  }

  void stop_watching(Window w) {
    for (const auto& t : incr_)
      if (t.requestor == w) return;
    XSelectInput(sd_, w, NoEventMask);
  }

  void drop_idle_incr() {
    auto now = Clock::now();
    for (auto it = incr_.begin(); it != incr_.end();) {
      if (now - it->last > kIncrIdleLimit) {
        Window w = it->requestor;
        it = incr_.erase(it);
        stop_watching(w);
      } else {
        ++it;
      }
    }
  }

  // ---- reading (calling thread, read_mu_ held) ----

  // Waits for an event matching `pred` on the read connection until the
  // deadline; other events are dropped.
  template <typename Pred>
  bool wait_event(XEvent& out, Clock::time_point deadline, Pred pred) {
    while (true) {
      while (XPending(rd_)) {
        XNextEvent(rd_, &out);
        if (pred(out)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(rd_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long>(left, 100)));
    }
  }

  // The whole property (any format), deleted afterwards. Format-32 items come
  // as longs from Xlib; they are narrowed to 32 bits here.
  std::optional<Bytes> take_property(Atom prop, Atom& type, int& format) {
    Bytes out;
    long offset = 0;
    type = None;
    format = 0;
    while (true) {
      Atom t;
      int f;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(rd_, rwin_, prop, offset, 1 << 20, False, AnyPropertyType, &t, &f, &n, &after, &data) !=
          Success) {
        return std::nullopt;
      }
      if (t == None) {
        if (data) XFree(data);
        return std::nullopt;
      }
      type = t;
      format = f;
      if (f == 8) {
        out.insert(out.end(), data, data + n);
      } else if (f == 16) {
        auto* s = reinterpret_cast<short*>(data);
        for (unsigned long i = 0; i < n; ++i) {
          auto v = static_cast<uint16_t>(s[i]);
          out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        }
      } else if (f == 32) {
        auto* l = reinterpret_cast<long*>(data);
        for (unsigned long i = 0; i < n; ++i) {
          auto v = static_cast<uint32_t>(l[i]);
          uint8_t b[4];
          std::memcpy(b, &v, 4);
          out.insert(out.end(), b, b + 4);
        }
      }
      if (data) XFree(data);
      offset += static_cast<long>(n * static_cast<unsigned long>(f) / 32);
      if (after == 0 || out.size() > kMaxReadBytes) break;
    }
    XDeleteProperty(rd_, rwin_, prop);
    XFlush(rd_);
    if (out.size() > kMaxReadBytes) return std::nullopt;
    return out;
  }

  // Converts CLIPBOARD to `target`. Nothing when there is no owner, the owner
  // refuses, or the answer does not come in time (then timed_out is set).
  std::optional<Bytes> convert_locked(Atom target, Atom& type, bool& timed_out) {
    timed_out = false;
    if (XGetSelectionOwner(rd_, a_clipboard_) == None) return std::nullopt;
    // A fresh property per request, so a late answer to an earlier request
    // that timed out is not taken for this one.
    Atom prop = a_sel_props_[next_prop_++ % 8];
    XDeleteProperty(rd_, rwin_, prop);
    XConvertSelection(rd_, a_clipboard_, target, prop, rwin_, CurrentTime);
    XFlush(rd_);
    XEvent e;
    bool got = wait_event(e, Clock::now() + kConvertTimeout, [&](const XEvent& ev) {
      return ev.type == SelectionNotify && ev.xselection.requestor == rwin_ &&
             ev.xselection.selection == a_clipboard_ && ev.xselection.target == target &&
             (ev.xselection.property == prop || ev.xselection.property == None);
    });
    if (!got) {
      timed_out = true;
      return std::nullopt;
    }
    if (e.xselection.property == None) return std::nullopt;
    int format = 0;
    auto data = take_property(prop, type, format);
    if (!data) return std::nullopt;
    if (type != a_incr_) return data;

    // INCR: our deletion of the announcement asks for the first piece; each
    // new value is one piece, an empty one ends it.
    Bytes all;
    while (true) {
      bool piece = wait_event(e, Clock::now() + kConvertTimeout, [&](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == rwin_ && ev.xproperty.atom == prop &&
               ev.xproperty.state == PropertyNewValue;
      });
      if (!piece) {
        timed_out = true;
        XDeleteProperty(rd_, rwin_, prop);
        return std::nullopt;
      }
      auto part = take_property(prop, type, format);
      if (!part) return std::nullopt;
      if (part->empty()) break;
      if (all.size() + part->size() > kMaxReadBytes) {
        // Keep draining nothing more: the owner gives up when we stop deleting.
        return std::nullopt;
      }
      all.insert(all.end(), part->begin(), part->end());
    }
    return all;
  }

  std::optional<std::set<Atom>> read_targets_locked(bool& timed_out) {
    Atom type = None;
    auto data = convert_locked(a_targets_, type, timed_out);
    if (!data || type != XA_ATOM) return std::nullopt;
    std::set<Atom> atoms;
    for (size_t i = 0; i + 4 <= data->size(); i += 4) {
      uint32_t v;
      std::memcpy(&v, data->data() + i, 4);
      atoms.insert(static_cast<Atom>(v));
    }
    return atoms;
  }

  std::vector<std::string> read_file_paths_locked() {
    if (XGetSelectionOwner(rd_, a_clipboard_) == None) return {};
    bool timed_out = false;
    auto targets = read_targets_locked(timed_out);
    if (!targets || !targets->count(a_uri_list_)) return {};
    Atom type = None;
    auto data = convert_locked(a_uri_list_, type, timed_out);
    if (!data) return {};
    return x11::parse_file_uris(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  }

  // Connections and windows.
  Display* rd_ = nullptr;  // reads, calling thread
  Display* sd_ = nullptr;  // ownership, serving thread
  Window rwin_ = None, swin_ = None;
  int fixes_event_base_ = 0;
  size_t incr_threshold_ = 1u << 20;

  Atom a_clipboard_ = None, a_targets_ = None, a_timestamp_ = None, a_incr_ = None, a_utf8_ = None,
       a_text_plain_utf8_ = None, a_image_tiff_ = None, a_image_png_ = None, a_image_jpeg_ = None, a_uri_list_ = None,
       a_stamp_prop_ = None;
  Atom a_sel_props_[8] = {};
  unsigned next_prop_ = 0;

  std::mutex read_mu_;
  std::atomic<int64_t> change_count_{0};

  // Serving thread state (touched by that thread only).
  std::shared_ptr<const Content> content_;
  Time own_time_ = CurrentTime;
  std::vector<IncrTransfer> incr_;

  std::mutex cmd_mu_;
  std::deque<std::shared_ptr<OwnCommand>> commands_;
  bool stop_ = false;
  int wake_fd_ = -1;
  std::thread server_;
};

}  // namespace

std::expected<std::unique_ptr<Pasteboard>, std::string> open_general_pasteboard() { return X11Pasteboard::open(); }

}  // namespace drovane::platform
