// Whole-session figures on loopback: the test gate, the real app under a
// 1920x1080 X screen and the test agent decoding the video. Each run holds a
// session per capture mode side by side (by default the X11 capture driven by
// the server's damage notices, and "poll", the timed grab it replaced).
//  - start to Connected: from spawning the app (with --join) to its
//    "연결됨" log line, and where that time goes: the app's own debug log and
//    connection files, the gate's time-stamped event log (it sees the app's
//    connections, messages and STUN request) and the app's threads in /proc;
//  - capture to decoded picture: a square on the X screen changes colour at a
//    known CLOCK_MONOTONIC instant; the agent stamps the first decoded picture
//    that shows the new colour (both clocks are the same system clock);
//  - an idle screen (--idle S, default 10): the capture thread's processor
//    time from /proc/<pid>/task/<tid>/schedstat, and the bytes of video the agent
//    received meanwhile (its stream dump), which must not grow;
//  - where the latency goes: the same X screen and the same code in this
//    process, stage by stage per change: change to frame in the slot (the
//    server's notice or the timer, the grab, the hand-off), conversion,
//    encoding, and the agent's decode (its receiver on the packet); what the
//    session's median has beyond their sum is sending and pacing (sealing,
//    KCP over loopback, the agent's receive, the loop's wait for its interval);
//  - the app's peak resident memory (VmHWM) over the session, its resident
//    memory by mapping at the end, and (with --heap) a second session under
//    heaptrack whose peak heap is split by owner.
//
// Options: --changes N (colour changes, default 40), --app PATH (another build
// of the app, for side-by-side runs), --modes LIST (capture modes of the
// sessions, default "damage,poll"; the first is the one reported as the run's
// result), --idle S, --no-stages, --heap (the heaptrack session too),
// --cover (the backdrop over the app's own window during the changes, so its
// redraws do not share the frame interval with them), --keep DIR (keep the
// logs there), --env NAME=VALUE (for the app; repeatable).
// The last line is one machine-readable RESULT line (bench/session/compare
// reads it); the other modes' figures are in it with the mode as prefix.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <X11/Xlib.h>

#include "agent_video.h"
#include "bench_figures.h"
#include "capture/capture_loop.h"
#include "drovane/codec/capture.h"
#include "drovane/codec/convert.h"
#include "drovane/codec/h264.h"
#include "drovane/platform/capture.h"
#include "drovane/protocol/video.h"
#include "drovane/testing/files.h"
#include "drovane/testing/regex.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/x_probe.h"

using drovane::bench::load_average;
using drovane::bench::monotonic_ns;
using drovane::bench::percentile;
using drovane::testing::ChildProcess;
using drovane::testing::read_text;
using drovane::testing::spawn_process;
using drovane::testing::TestGateProcess;
using drovane::testing::wait_until;
using drovane::testing::XDriver;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Wall-clock milliseconds since the Unix epoch (the app's logs, the gate's
// events and the path report all use the wall clock).
double epoch_ms() {
  return double(
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) /
         1000.0;
}

// The local "MM-DD HH:MM:SS.mmm" stamp of a debug-log line, as epoch ms
// (the year is this year's).
std::optional<double> log_line_epoch_ms(const std::string& line) {
  static const std::regex stamp(R"(^(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d) )");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return std::nullopt;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_mon = std::stoi(m[1]) - 1;
  tm.tm_mday = std::stoi(m[2]);
  tm.tm_hour = std::stoi(m[3]);
  tm.tm_min = std::stoi(m[4]);
  tm.tm_sec = std::stoi(m[5]);
  tm.tm_isdst = -1;
  return double(std::mktime(&tm)) * 1000.0 + std::stod(m[6]);
}

// The first log line that holds `marker`, as epoch ms.
std::optional<double> first_log_stamp(const std::string& log, const std::string& marker) {
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(marker) != std::string::npos) return log_line_epoch_ms(line);
  return std::nullopt;
}

long status_kib(pid_t pid, const char* field) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Resident memory at the end of the session by kind of mapping, in KiB.
std::vector<std::pair<std::string, long>> resident_by_mapping(pid_t pid, const std::string& app_path) {
  std::ifstream f(fmt::format("/proc/{}/smaps", pid));
  std::map<std::string, long> kib;
  std::string line, group;
  static const std::regex head(R"(^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$)");
  auto group_of = [&](const std::string& name) -> std::string {
    if (name.empty()) return "anonymous (malloc heaps, driver buffers)";
    if (name == "[heap]") return "anonymous (malloc heaps, driver buffers)";
    if (name.starts_with("[stack")) return "main thread stack";
    if (name.starts_with("/SYSV")) return "shared memory (XShm capture)";
    if (name.find("libLLVM") != std::string::npos) return "GL driver: libLLVM code";
    if (name.find("dri") != std::string::npos || name.find("gallium") != std::string::npos ||
        name.find("libGL") != std::string::npos || name.find("glapi") != std::string::npos)
      return "GL driver: Mesa code";
    if (fs::path(name).filename() == fs::path(app_path).filename()) return "app binary";
    if (name.starts_with("[")) return "kernel pages (vdso, vvar)";
    if (name.find(".ttf") != std::string::npos || name.find(".ttc") != std::string::npos) return "font file";
    if (name.find("libopenh264") != std::string::npos) return "encoder code (libopenh264)";
    return "other shared libraries";
  };
  bool anonymous = false;
  while (std::getline(f, line)) {
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      anonymous = m[1].str().empty();
      group = group_of(m[1]);
      continue;
    }
    // A thread's stack is an anonymous mapping of the default 8 MiB.
    if (anonymous && line.starts_with("Size:") && std::stol(line.substr(5)) == 8192)
      group = "thread stacks (8 MiB mappings, touched part)";
    if (line.starts_with("Rss:")) kib[group] += std::stol(line.substr(4));
  }
  std::vector<std::pair<std::string, long>> out(kib.begin(), kib.end());
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return out;
}

// Heap at its peak by owner, from heaptrack's folded stacks (root first, peak
// bytes per stack). The stack is read from the allocation upwards and the
// first frame that names an owner takes the bytes: a texture the font code
// uploads counts for the font atlas, the rest that GL calls allocate for the
// GL driver (Mesa's own frames carry no symbols). Unnamed frames are passed
// over.
std::vector<std::pair<std::string, double>> heap_by_owner(const fs::path& folded) {
  struct Owner {
    const char* name;
    std::regex frame;
  };
  static const std::vector<Owner> owners = {
      {"font atlas (font file, glyphs, texture)",
       std::regex(
           R"(ImFontAtlas|ImFont::|stbtt_|WindowFonts|update_font_atlas|CreateFontsTexture|font_texture|fonts\.cpp)")},
      {"colour conversion (I420 planes)", std::regex(R"(convert_bgra|set_picture_size)")},
      {"H.264 encoder (OpenH264)",
       std::regex(R"(Wels|ISVCEncoder|encode_frame|encode_held_picture|create_h264_encoder)")},
      {"capture (frame buffers)", std::regex(R"(new_frame_buffer|on_capture_frame|capture_x11|grab_once|FrameSlot)")},
      {"GL driver (Mesa llvmpipe, LLVM)",
       std::regex(
           R"(^(glfwCreateWindow|glfwMakeContextCurrent|glfwSwapBuffers|glfwSwapInterval|ImGui_ImplOpenGL3_\w+|glX\w+|_mesa_\w+|llvm\w*|LLVM\w*))")},
      {"KCP and the native road", std::regex(R"(drovane::transport|kcp_|Kcp|NativeDataSink|NativeVideoSink|seal_)")},
      {"TLS and the gate connection", std::regex(R"(^(SSL_|ssl_|OPENSSL_|CRYPTO_|EVP_)|drovane::core::)")},
      {"window and ImGui", std::regex(R"(ImGui|glfw|MainWindow::|drovane::target::show_|render_frame|create_window)")},
      {"X11 client libraries", std::regex(R"(^_?X[A-Z]\w*|^xcb_)")},
      {"session threads and the rest of the app", std::regex(R"(drovane::)")},
  };
  std::map<std::string, double> bytes;
  std::ifstream in(folded);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    double n = std::atof(line.c_str() + sp + 1);
    if (n <= 0) continue;
    std::vector<std::string> frames;
    std::istringstream fs_in(line.substr(0, sp));
    std::string f;
    while (std::getline(fs_in, f, ';')) frames.push_back(f);
    std::string who = "other (libc, system libraries, unresolved)";
    for (auto it = frames.rbegin(); it != frames.rend() && who.starts_with("other"); ++it) {
      if (it->starts_with("0x")) continue;
      for (const auto& o : owners) {
        if (std::regex_search(*it, o.frame)) {
          who = o.name;
          break;
        }
      }
    }
    bytes[who] += n;
  }
  std::vector<std::pair<std::string, double>> out(bytes.begin(), bytes.end());
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return out;
}

struct GateEvent {
  std::string ev;
  int conn = 0;
  double t_ms = 0;
  std::string text;
};

std::vector<GateEvent> gate_events(const TestGateProcess& gate) {
  std::vector<GateEvent> out;
  for (const auto& e : gate.events()) {
    GateEvent g;
    g.ev = e.value("ev", "");
    g.conn = e.value("conn", 0);
    g.t_ms = e.value("wall", 0.0) * 1000.0;
    g.text = e.value("text", "");
    out.push_back(std::move(g));
  }
  return out;
}

struct Milestone {
  std::string name;
  std::optional<double> at_ms;  // epoch
  std::string source;
};

struct Options {
  int changes = 40;
  std::string app = DROVANE_APP;
  std::vector<std::string> modes = {"damage", "poll"};
  int idle_s = 10;
  bool stages = true;
  bool heap = false;
  bool cover = false;  // the backdrop over the app's own window during the changes
  std::string keep;
  std::map<std::string, std::string> env;  // extra variables for the app
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--changes")
      o.changes = std::atoi(next().c_str());
    else if (a == "--app")
      o.app = next();
    else if (a == "--heap")
      o.heap = true;
    else if (a == "--cover")
      o.cover = true;
    else if (a == "--keep")
      o.keep = next();
    else if (a == "--idle")
      o.idle_s = std::atoi(next().c_str());
    else if (a == "--no-stages")
      o.stages = false;
    else if (a == "--modes") {
      o.modes.clear();
      std::istringstream in(next());
      std::string m;
      while (std::getline(in, m, ','))
        if (!m.empty()) o.modes.push_back(m);
    } else if (a == "--env") {
      std::string kv = next();
      auto eq = kv.find('=');
      if (eq != std::string::npos) o.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else if (std::isdigit(static_cast<unsigned char>(a[0])))
      o.changes = std::atoi(a.c_str());
  }
  if (o.modes.empty()) o.modes = {"damage"};
  return o;
}

// The thread of `pid` named `name`, if any.
std::optional<std::string> thread_id_named(pid_t pid, const std::string& name) {
  const std::string dir = fmt::format("/proc/{}/task", pid);
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// User plus system time in clock ticks from a /proc stat file (fields 14 and
// 15, counted after the command name in parentheses); -1 when unreadable.
long stat_ticks(const std::string& path) {
  std::ifstream f(path);
  std::string text;
  std::getline(f, text);
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> fields;
  std::string field;
  while (in >> field) fields.push_back(field);
  // fields[0] is field 3 (state): utime is field 14, stime 15.
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

// The X server when this process runs under tests/tools/with-xvfb (a child
// of our parent), for its share of a grab; nothing otherwise.
std::optional<pid_t> sibling_x_server() {
  const pid_t parent = getppid();
  std::ifstream f(fmt::format("/proc/{}/task/{}/children", parent, parent));
  pid_t pid = 0;
  while (f >> pid) {
    std::ifstream c(fmt::format("/proc/{}/comm", pid));
    std::string comm;
    std::getline(c, comm);
    if (comm == "Xvfb") return pid;
  }
  return std::nullopt;
}

// Time a thread ran, in ns, from /proc/.../task/<tid>/schedstat (exact, where
// the tick counts of stat are sampled); -1 when unreadable.
int64_t run_ns(const std::string& task_dir) {
  std::ifstream f(task_dir + "/schedstat");
  int64_t ns = -1;
  if (!(f >> ns)) return -1;
  return ns;
}

long file_bytes(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? -1 : long(n);
}

const uint32_t kColours[2] = {0xF0F0F0, 0x101010};

// The test screen: a backdrop with the square whose colour changes.
struct TestScreen {
  XDriver& x;
  unsigned long backdrop = 0;
  static constexpr int W = 1920, H = 1080, sq = 240, sx = 120, sy = 120;
  void paint(uint32_t colour) { x.fill(backdrop, sx, sy, sq, sq, colour); }
  // Puts the backdrop over every window, or back under them.
  void cover_all(bool over) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    if (over)
      XRaiseWindow(d, backdrop);
    else
      XLowerWindow(d, backdrop);
    XSync(d, False);
    XCloseDisplay(d);
  }
};

struct SessionRun {
  std::string mode;
  bool ok = false;
  std::vector<double> latencies_ms;
  // Per seen change: pictures the agent decoded since the last change's,
  // besides the change's own (the app window's redraws, say).
  std::vector<int> pictures_between;
  double spawn_ms = 0;
  std::optional<double> worker_ms, confirmed_ms;
  std::string log;
  long hwm = -1, rss = -1;
  std::vector<std::pair<std::string, long>> mappings;
  std::string size_line = "?";
  double idle_capture_pct = -1, idle_process_pct = -1;
  long idle_stream_bytes = -1;
};

size_t join_count(const TestGateProcess& gate) {
  size_t n = 0;
  for (const auto& e : gate_events(gate))
    if (e.ev == "recv" && e.text.find("\"join\"") != std::string::npos) ++n;
  return n;
}

// One session with the app's capture in `mode`: latencies of the colour
// changes, then an idle spell.
SessionRun run_session(const Options& opt, const TestGateProcess& gate, TestScreen& screen, const std::string& key,
                       const std::string& mode, const fs::path& dir) {
  SessionRun r;
  r.mode = mode;
  const fs::path app_tmp = dir / ("app-tmp-" + mode), agent_tmp = dir / ("agent-tmp-" + mode);
  const fs::path stream = dir / ("agent-" + mode + ".h264");
  fs::create_directories(app_tmp);
  fs::create_directories(agent_tmp);
  screen.paint(0x000000);
  screen.x.move_pointer(TestScreen::W - 5, TestScreen::H - 5);

  const size_t joins = join_count(gate);
  ChildProcess agent =
      spawn_process({DROVANE_AGENT, "--gate", "127.0.0.1:9443", "--key", key, "--frames", "1000000", "--watch-pixel",
                     fmt::format("{},{}", TestScreen::sx + TestScreen::sq / 2, TestScreen::sy + TestScreen::sq / 2),
                     "--h264", stream.string(), "--timeout", "600"},
                    {{"TMPDIR", agent_tmp.string()}, {"DROVANE_GATE_CA", gate.ca_pem()}}, {}, dir / ("agent-" + mode));
  // The agent waits at the gate before the app starts, as a support agent
  // who handed out the key does.
  if (!wait_until([&] { return join_count(gate) > joins; }, 30s, 5ms)) {
    std::fprintf(stderr, "the agent did not join:\n%s\n", agent.read_stdout().c_str());
    agent.kill_now();
    return r;
  }

  r.spawn_ms = epoch_ms();
  std::map<std::string, std::string> app_env = opt.env;
  app_env["TMPDIR"] = app_tmp.string();
  app_env["DROVANE_DEBUG_LOG"] = "1";
  app_env["DROVANE_GATE_CA"] = gate.ca_pem();
  app_env["DROVANE_CAPTURE_MODE"] = mode;
  ChildProcess app = spawn_process({opt.app, "--server", "127.0.0.1", "--join", key}, app_env, {"DROVANE_GUI_PREVIEW"},
                                   dir / ("app-" + mode));

  // Moments the app's files do not stamp: when its runtime threads appear
  // and when the punch log reports the confirmed path (polled every ms).
  std::atomic<bool> stop_polling{false};
  std::thread poller([&] {
    while (!stop_polling.load()) {
      if (!r.worker_ms && thread_id_named(app.pid, "drovane-rt")) r.worker_ms = epoch_ms();
      if (!r.confirmed_ms && read_text(app_tmp / "drovane_punch.txt").find("양방향 확정") != std::string::npos)
        r.confirmed_ms = epoch_ms();
      std::this_thread::sleep_for(1ms);
    }
  });

  auto app_log = [&] { return read_text(app_tmp / "drovane-debug.log"); };
  const bool connected = wait_until([&] { return app_log().find("[main] 연결됨") != std::string::npos; }, 60s, 2ms);
  std::this_thread::sleep_for(20ms);
  stop_polling = true;
  poller.join();
  if (!connected) {
    std::fprintf(stderr, "no session (%s):\n%s\n%s\n", mode.c_str(), app_log().c_str(), agent.read_stdout().c_str());
    app.kill_now();
    agent.kill_now();
    return r;
  }

  // Let the first key picture and the encoder settle.
  wait_until([&] { return agent.read_stdout().find("VIDEO ") != std::string::npos; }, 60s, 20ms);
  std::this_thread::sleep_for(1500ms);

  // Alternating colours; each change waits for its picture (or 2 s).
  std::regex pixel(R"(PIXEL t=(\d+) rgb=([0-9A-Fa-f]{6}) frame=(\d+))");
  size_t seen_lines = 0;
  uint32_t last_colour = 0;
  std::optional<long> last_picture;
  if (opt.cover) screen.cover_all(true);
  for (int i = 0; i < opt.changes; ++i) {
    const uint32_t c = kColours[i % 2];
    last_colour = c;
    screen.paint(c);
    const int64_t t0 = monotonic_ns();
    std::optional<int64_t> t1;
    long picture = 0;
    wait_until(
        [&] {
          std::istringstream in(agent.read_stdout());
          std::string line;
          size_t n = 0;
          while (std::getline(in, line)) {
            if (++n <= seen_lines) continue;
            seen_lines = n;
            std::smatch m;
            if (!std::regex_search(line, m, pixel)) continue;
            const uint32_t got = uint32_t(std::stoul(m[2], nullptr, 16));
            const int bright = int((got >> 16) & 0xFF);
            if ((c == kColours[0]) == (bright > 128) && std::stoll(m[1]) >= t0) {
              t1 = std::stoll(m[1]);
              picture = std::stol(m[3]);
            }
          }
          return t1.has_value();
        },
        2s, 1ms);
    if (t1) {
      r.latencies_ms.push_back(double(*t1 - t0) / 1e6);
      r.pictures_between.push_back(last_picture ? int(picture - *last_picture - 1) : 0);
      last_picture = picture;
    }
    std::this_thread::sleep_for(250ms);
  }
  (void)last_colour;
  if (opt.cover) screen.cover_all(false);

  // An idle screen: nothing changes, the pointer stays put. The backdrop goes
  // over the app's own window for it (its text caret blinks).
  if (opt.idle_s > 0) {
    screen.cover_all(true);
    std::this_thread::sleep_for(1s);  // the last pictures are out
    const auto tid = thread_id_named(app.pid, "drovane-x11-cap");
    const std::string task = tid ? fmt::format("/proc/{}/task/{}", app.pid, *tid) : std::string();
    const int64_t cap0 = tid ? run_ns(task) : -1;
    const long proc0 = stat_ticks(fmt::format("/proc/{}/stat", app.pid));
    const long bytes0 = file_bytes(stream);
    const int64_t w0 = monotonic_ns();
    std::this_thread::sleep_for(std::chrono::seconds(opt.idle_s));
    const int64_t cap1 = tid ? run_ns(task) : -1;
    const long proc1 = stat_ticks(fmt::format("/proc/{}/stat", app.pid));
    const long bytes1 = file_bytes(stream);
    const double secs = double(monotonic_ns() - w0) / 1e9, hz = double(sysconf(_SC_CLK_TCK));
    if (cap0 >= 0 && cap1 >= 0) r.idle_capture_pct = 100.0 * double(cap1 - cap0) / 1e9 / secs;
    if (proc0 >= 0 && proc1 >= 0) r.idle_process_pct = 100.0 * double(proc1 - proc0) / hz / secs;
    if (bytes0 >= 0 && bytes1 >= 0) r.idle_stream_bytes = bytes1 - bytes0;
    screen.cover_all(false);
  }

  r.hwm = status_kib(app.pid, "VmHWM:");
  r.rss = status_kib(app.pid, "VmRSS:");
  r.mappings = resident_by_mapping(app.pid, opt.app);
  app.kill_now();
  agent.kill_now();
  r.log = app_log();  // read late: the first frame may come after Connected
  {
    std::smatch m;
    std::regex enc(R"(인코더 생성 (\d+x\d+) (\d+)fps)");
    if (std::regex_search(r.log, m, enc)) r.size_line = m[1].str() + " at " + m[2].str() + " fps";
  }
  r.ok = true;
  return r;
}

// Stages of one change, measured in this process on the same X screen with
// the app's own capture, conversion, encoder and the agent's receiver.
struct Stages {
  std::string mode;
  std::vector<double> grab_ms, convert_ms, encode_ms, decode_ms;
  double capture_cpu_ms_per_change = -1, server_cpu_ms_per_change = -1;
  int missed = 0;
};

Stages measure_stages(TestScreen& screen, const std::string& mode, int changes) {
  namespace codec = drovane::codec;
  Stages st;
  st.mode = mode;
  setenv("DROVANE_CAPTURE_MODE", mode.c_str(), 1);
  auto opened = codec::open_capture(drovane::platform::make_x11_capture_backend());
  unsetenv("DROVANE_CAPTURE_MODE");
  if (!opened) {
    std::printf("stages (%s): capture did not open: %s\n", mode.c_str(), opened.error().text.c_str());
    return st;
  }
  std::unique_ptr<codec::CaptureSession> cap = std::move(*opened);
  auto& slot = *cap->slot;
  const int threads = drovane::target::encoder_thread_count(std::thread::hardware_concurrency());
  auto enc = codec::create_h264_encoder(30.0f, 3'000'000, threads, cap->width & ~1u, cap->height & ~1u);
  drovane::testagent::VideoReceiver rx;
  if (!enc || !rx.ready()) {
    std::printf("stages (%s): no encoder or decoder\n", mode.c_str());
    codec::drop_capture_session(std::move(cap));
    return st;
  }
  std::vector<uint8_t> y(size_t(enc->width()) * enc->height()), u(y.size() / 4), v(y.size() / 4);
  uint32_t number = 0;
  const uint32_t cx = TestScreen::sx + TestScreen::sq / 2, cy = TestScreen::sy + TestScreen::sq / 2;
  // Frames go back to the capture once done with, as the loop gives them
  // back once its encoder holds the picture: the capture then refreshes only
  // the rows that changed, as it does in the session.
  auto give_back = [&](codec::CapturedFrame& f) {
    std::lock_guard lk(slot.mu);
    codec::give_back_pixels(slot, f);
  };
  // Takes frames until one shows `colour` at the square (nothing: 2 s passed).
  auto take = [&](std::optional<uint32_t> colour) -> std::optional<codec::CapturedFrame> {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      std::unique_lock lk(slot.mu);
      if (!slot.cv.wait_until(lk, deadline, [&] { return slot.frame.has_value(); })) return std::nullopt;
      codec::CapturedFrame f = std::move(*slot.frame);
      slot.frame.reset();
      lk.unlock();
      if (!colour) return f;
      if (cx < f.width && cy < f.height) {
        const bool bright = f.pixels[(size_t(cy) * f.width + cx) * 4 + 2] > 128;
        if (bright == (*colour == kColours[0])) return f;
      }
      give_back(f);
    }
  };
  auto encode_and_decode = [&](const codec::CapturedFrame& f, bool idr) -> std::optional<std::array<double, 3>> {
    const auto t0 = std::chrono::steady_clock::now();
    codec::convert_bgra_to_i420(f.pixels, f.stride, enc->width(), enc->height(), threads, y, u, v);
    const auto t1 = std::chrono::steady_clock::now();
    auto au = codec::encode_frame(*enc, f, idr);
    const auto t2 = std::chrono::steady_clock::now();
    if (!au || !*au) return std::nullopt;
    if ((*au)->key && enc->parameter_sets()) rx.on_parameter_sets(*enc->parameter_sets());
    const auto packet = drovane::protocol::build_video_packet(++number, (*au)->data, (*au)->key, 0, 0);
    const auto t3 = std::chrono::steady_clock::now();
    rx.on_video_packet(packet);
    const auto t4 = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // encode_frame converts too: its own share is what it took beyond the conversion.
    return std::array<double, 3>{ms(t1 - t0), std::max(0.0, ms(t2 - t1) - ms(t1 - t0)), ms(t4 - t3)};
  };
  screen.paint(0x000000);
  if (auto first = take(std::nullopt)) {
    encode_and_decode(*first, true);
    give_back(*first);
  }
  std::this_thread::sleep_for(300ms);
  const auto tid = thread_id_named(getpid(), "drovane-x11-cap");
  const std::string task = tid ? fmt::format("/proc/self/task/{}", *tid) : std::string();
  const int64_t cpu0 = tid ? run_ns(task) : -1;
  const auto server = sibling_x_server();
  const std::string server_task = server ? fmt::format("/proc/{}/task/{}", *server, *server) : std::string();
  const int64_t server0 = server ? run_ns(server_task) : -1;
  for (int i = 0; i < changes; ++i) {
    const uint32_t c = kColours[i % 2];
    screen.paint(c);
    const int64_t t0 = monotonic_ns();
    auto f = take(c);
    const int64_t t1 = monotonic_ns();
    if (!f) {
      ++st.missed;
      continue;
    }
    st.grab_ms.push_back(double(t1 - t0) / 1e6);
    if (auto s = encode_and_decode(*f, false)) {
      st.convert_ms.push_back((*s)[0]);
      st.encode_ms.push_back((*s)[1]);
      st.decode_ms.push_back((*s)[2]);
    }
    give_back(*f);
    std::this_thread::sleep_for(250ms);
  }
  const int64_t cpu1 = tid ? run_ns(task) : -1, server1 = server ? run_ns(server_task) : -1;
  const double per_change = 1e-6 / std::max(changes, 1);
  if (cpu0 >= 0 && cpu1 >= 0) st.capture_cpu_ms_per_change = double(cpu1 - cpu0) * per_change;
  if (server0 >= 0 && server1 >= 0) st.server_cpu_ms_per_change = double(server1 - server0) * per_change;
  codec::drop_capture_session(std::move(cap));
  return st;
}

// The second session, under heaptrack: the agent ends it after some video.
// The capture only delivers a changed screen, so `change_screen` keeps the
// screen changing (every 100 ms) until the session is over.
void run_heap_session(const Options& opt, const TestGateProcess& gate, const fs::path& dir,
                      const std::function<void(int)>& change_screen) {
  const std::string key = "731947";
  fs::create_directories(dir / "heap-tmp");
  fs::create_directories(dir / "agent-tmp");
  ChildProcess agent = spawn_process({DROVANE_AGENT, "--gate", "127.0.0.1:9443", "--key", key, "--frames", "120",
                                      "--end", "--hold", "1", "--timeout", "120"},
                                     {{"TMPDIR", (dir / "agent-tmp").string()}, {"DROVANE_GATE_CA", gate.ca_pem()}}, {},
                                     dir / "heap-agent");
  std::map<std::string, std::string> env = opt.env;
  env["TMPDIR"] = (dir / "heap-tmp").string();
  env["DROVANE_GATE_CA"] = gate.ca_pem();
  ChildProcess app = spawn_process(
      {"/usr/bin/heaptrack", "-o", (dir / "heap").string(), opt.app, "--server", "127.0.0.1", "--join", key}, env,
      {"DROVANE_GUI_PREVIEW"}, dir / "heap-app");
  std::atomic<bool> over{false};
  std::thread changer([&] {
    for (int i = 0; !over.load(); ++i) {
      change_screen(i);
      std::this_thread::sleep_for(100ms);
    }
  });
  auto app_exit = app.wait_exit(180s);
  over = true;
  changer.join();
  agent.wait_exit(10s);
  if (!app_exit) {
    app.kill_now();
    agent.kill_now();
    std::printf("heap by owner: the heaptrack session did not end\n");
    return;
  }
  fs::path data;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("heap.")) data = e.path();
  if (data.empty()) {
    std::printf("heap by owner: no heaptrack data\n");
    return;
  }
  const fs::path folded = dir / "heap-peak.folded";
  const std::string cmd = fmt::format(
      "/usr/bin/heaptrack_print -f '{}' --print-flamegraph '{}' "
      "--flamegraph-cost-type peak > '{}' 2>&1",
      data.string(), folded.string(), (dir / "heap-print.txt").string());
  if (std::system(cmd.c_str()) != 0) {
    std::printf("heap by owner: heaptrack_print failed\n");
    return;
  }
  auto owners = heap_by_owner(folded);
  double total = 0;
  for (auto& [_, b] : owners) total += b;
  std::printf("heap at its peak by owner (heaptrack, second session): %.1f MiB\n", total / 1048576.0);
  for (auto& [name, b] : owners) std::printf("  %-45s %7.1f MiB\n", name.c_str(), b / 1048576.0);
  std::string print = read_text(dir / "heap-print.txt");
  std::smatch m;
  if (std::regex_search(print, m, std::regex(R"(peak heap memory consumption: (\S+))")))
    std::printf("  (heaptrack's own total: %s)\n", m[1].str().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  const double load_at_start = load_average();
  fs::path dir = TestGateProcess::make_work_dir();

  TestGateProcess::Options o;
  o.port = 9443;
  o.extra_args = {"--stun-port", "9444", "--relay-port", "9445"};
  o.script = {
      {"rules",
       nlohmann::json::array(
           {{{"match", {{"type", "lookup_key_gate"}}},
             {"actions", nlohmann::json::array({{{"send", {{"type", "key_gate"}, {"server", "127.0.0.1"}}}}})}}})},
      {"rendezvous", {{"resume", "bench"}}}};
  TestGateProcess gate(o);

  XDriver x;
  // 1920x1080 expected; whatever the screen is, the backdrop covers it.
  TestScreen screen{x};
  screen.backdrop = x.make_backdrop(0, 0, TestScreen::W, TestScreen::H, 0x304050);

  std::vector<SessionRun> runs;
  for (size_t i = 0; i < opt.modes.size(); ++i) {
    runs.push_back(run_session(opt, gate, screen, std::to_string(731946 + 2 * i), opt.modes[i], dir));
    if (!runs.back().ok) return 1;
  }
  const SessionRun& main_run = runs.front();

  // Where the start-up time went (the first mode's session).
  const std::string& log = main_run.log;
  const double spawn_ms = main_run.spawn_ms;
  std::vector<Milestone> ms;
  ms.push_back({"process start", first_log_stamp(log, "[main] 프로세스 시작"), "app log"});
  ms.push_back({"GL ready", first_log_stamp(log, "[gpu] GL 성공"), "app log"});
  ms.push_back({"window ready (first frame)", first_log_stamp(log, "[cursor] "), "app log, first frame's cursor"});
  ms.push_back({"worker started", main_run.worker_ms, "runtime threads in /proc"});
  {
    const auto events = gate_events(gate);
    int lookup_conn = 0, join_conn = 0;
    const double end_ms = runs.size() > 1 ? runs[1].spawn_ms : 1e300;
    for (const auto& e : events) {
      if (e.ev != "recv" || e.t_ms < spawn_ms || e.t_ms >= end_ms) continue;
      if (!lookup_conn && e.text.find("lookup_key_gate") != std::string::npos) lookup_conn = e.conn;
      if (!join_conn && e.text.find("\"join\"") != std::string::npos) join_conn = e.conn;
    }
    auto at = [&](const std::string& ev, int conn, const std::string& has) -> std::optional<double> {
      for (const auto& e : events)
        if (e.ev == ev && e.conn == conn && conn != 0 && e.text.find(has) != std::string::npos) return e.t_ms;
      return std::nullopt;
    };
    ms.push_back({"gate lookup connection open", at("handshake", lookup_conn, ""), "gate: TLS + websocket"});
    ms.push_back({"gate lookup done", at("sent", lookup_conn, "key_gate"), "gate: key_gate sent"});
    ms.push_back({"gate join connection open", at("handshake", join_conn, ""), "gate: TLS + websocket"});
    std::optional<double> stun;
    for (const auto& e : events)
      if (e.ev == "stun" && e.t_ms >= spawn_ms && e.t_ms < end_ms && !stun) stun = e.t_ms;
    ms.push_back({"STUN request at the gate", stun, "gate"});
    ms.push_back({"join sent", at("recv", join_conn, "\"join\""), "gate: join received"});
    ms.push_back({"peer received", at("sent", join_conn, "\"peer\""), "gate: peer sent"});
  }
  {
    // The path report: the punch's wall-clock start and the time since STUN.
    const std::string report = read_text(dir / ("app-tmp-" + main_run.mode) / "drovane_path.txt");
    std::smatch a, b;
    if (std::regex_search(report, a, std::regex(R"(stun_to_punch_ms=(\d+))")) &&
        std::regex_search(report, b, std::regex(R"(punch_start_ts=(\d+)\.(\d+))"))) {
      const double punch = std::stod(b[1]) * 1000.0 + std::stod(b[2]);
      ms.push_back({"STUN done", punch - std::stod(a[1]), "path report"});
      ms.push_back({"punch started", punch, "path report"});
    }
  }
  ms.push_back({"path confirmed", main_run.confirmed_ms, "punch log"});
  ms.push_back({"Connected", first_log_stamp(log, "[main] 연결됨"), "app log"});
  std::stable_sort(ms.begin(), ms.end(), [](const Milestone& a, const Milestone& b) {
    return a.at_ms.value_or(1e300) < b.at_ms.value_or(1e300);
  });

  const auto connected_ms = first_log_stamp(log, "[main] 연결됨");
  std::printf("start-up (ms after the app was spawned; step: since the line above)\n");
  double prev = 0;
  for (const auto& m : ms) {
    if (!m.at_ms) {
      std::printf("  %-30s      -            (%s)\n", m.name.c_str(), m.source.c_str());
      continue;
    }
    const double t = *m.at_ms - spawn_ms;
    std::printf("  %-30s %6.0f  %+6.0f    (%s)\n", m.name.c_str(), t, t - prev, m.source.c_str());
    prev = t;
  }

  std::printf("MILESTONES");
  for (const auto& m : ms) {
    if (!m.at_ms) continue;
    std::string key = m.name.substr(0, m.name.find(" ("));
    std::replace(key.begin(), key.end(), ' ', '_');
    std::printf(" %s=%.0f", key.c_str(), *m.at_ms - spawn_ms);
  }
  std::printf("\n");
  std::printf("session on loopback, encoder %s\n", main_run.size_line.c_str());
  if (connected_ms) std::printf("start to Connected:        %.0f ms\n", *connected_ms - spawn_ms);

  // The sessions side by side.
  std::printf("%-44s", "capture mode of the session");
  for (const auto& r : runs) std::printf("%14s", r.mode.c_str());
  std::printf("\n");
  auto row = [&](const char* name, const std::function<std::string(const SessionRun&)>& cell) {
    std::printf("  %-42s", name);
    for (const auto& r : runs) std::printf("%14s", cell(r).c_str());
    std::printf("\n");
  };
  row("capture to decoded: median ms",
      [](const SessionRun& r) { return fmt::format("{:.1f}", percentile(r.latencies_ms, 0.5)); });
  row("capture to decoded: p95 ms",
      [](const SessionRun& r) { return fmt::format("{:.1f}", percentile(r.latencies_ms, 0.95)); });
  row("changes seen", [&](const SessionRun& r) { return fmt::format("{}/{}", r.latencies_ms.size(), opt.changes); });
  if (opt.idle_s > 0) {
    row(fmt::format("idle {} s: capture thread CPU %", opt.idle_s).c_str(),
        [](const SessionRun& r) { return fmt::format("{:.2f}", r.idle_capture_pct); });
    row(fmt::format("idle {} s: whole app CPU %", opt.idle_s).c_str(),
        [](const SessionRun& r) { return fmt::format("{:.2f}", r.idle_process_pct); });
    row(fmt::format("idle {} s: video bytes to the agent", opt.idle_s).c_str(),
        [](const SessionRun& r) { return fmt::format("{}", r.idle_stream_bytes); });
  }
  row("app peak memory (VmHWM) MiB", [](const SessionRun& r) { return fmt::format("{:.1f}", double(r.hwm) / 1024.0); });
  // The tail one by one: a slow change after other pictures (the app window's
  // own redraws) waited for the frame interval; one without them was slow in
  // itself.
  for (const auto& r : runs) {
    std::vector<size_t> order(r.latencies_ms.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return r.latencies_ms[a] > r.latencies_ms[b]; });
    std::string slowest;
    for (size_t k = 0; k < order.size() && k < 5; ++k)
      slowest += fmt::format(" {:.1f}({})", r.latencies_ms[order[k]], r.pictures_between[order[k]]);
    int others = 0;
    for (int n : r.pictures_between) others += n;
    std::printf("  %s: slowest changes ms (other pictures since the last change):%s; %d other pictures in all\n",
                r.mode.c_str(), slowest.c_str(), others);
  }

  std::printf("resident at the end by mapping (%s session, VmRSS %.1f MiB):\n", main_run.mode.c_str(),
              double(main_run.rss) / 1024.0);
  for (const auto& [name, kib] : main_run.mappings)
    if (kib >= 256) std::printf("  %-55s %7.1f MiB\n", name.c_str(), double(kib) / 1024.0);

  if (opt.stages) {
    // A first capture in this process pays for fresh frame buffers and cold
    // code; a short pass that is not counted takes that from the first mode.
    measure_stages(screen, "damage", 5);
    std::vector<Stages> stages;
    for (const char* mode : {"damage", "damage-whole", "poll"})
      stages.push_back(measure_stages(screen, mode, opt.changes));
    std::printf("where the latency goes (this process, same screen and code; median ms, p95 in brackets)\n");
    std::printf("  %-42s", "capture mode");
    for (const auto& s : stages) std::printf("%16s", s.mode.c_str());
    std::printf("\n");
    auto srow = [&](const char* name, auto pick) {
      std::printf("  %-42s", name);
      for (const auto& s : stages) {
        const auto& v = pick(s);
        std::printf("%16s",
                    v.empty() ? "-" : fmt::format("{:.1f} ({:.1f})", percentile(v, 0.5), percentile(v, 0.95)).c_str());
      }
      std::printf("\n");
    };
    srow(
        "change to frame in the slot (notice, grab)", [](const Stages& s) -> const auto& { return s.grab_ms; });
    srow(
        "conversion BGRA to I420", [](const Stages& s) -> const auto& { return s.convert_ms; });
    srow(
        "encoding (OpenH264)", [](const Stages& s) -> const auto& { return s.encode_ms; });
    srow(
        "the agent's decode", [](const Stages& s) -> const auto& { return s.decode_ms; });
    std::printf("  %-42s", "capture thread CPU ms per change");
    for (const auto& s : stages) std::printf("%16.2f", s.capture_cpu_ms_per_change);
    std::printf("\n  %-42s", "X server main thread CPU ms per change");
    for (const auto& s : stages) std::printf("%16.2f", s.server_cpu_ms_per_change);
    std::printf("\n");
    // What the session's median has beyond the stages: sending and pacing.
    for (const auto& r : runs) {
      for (const auto& s : stages) {
        if (s.mode != r.mode || s.grab_ms.empty()) continue;
        const double sum = percentile(s.grab_ms, 0.5) + percentile(s.convert_ms, 0.5) + percentile(s.encode_ms, 0.5) +
                           percentile(s.decode_ms, 0.5);
        std::printf(
            "  %s session: median %.1f ms = stages %.1f + sending and pacing %.1f (sealing, KCP over loopback, "
            "the agent's receive, the loop's wait for its interval)\n",
            r.mode.c_str(), percentile(r.latencies_ms, 0.5), sum, percentile(r.latencies_ms, 0.5) - sum);
      }
    }
  }

  if (opt.heap) run_heap_session(opt, gate, dir, [&](int i) { screen.paint(kColours[i % 2]); });

  const double load_at_end = load_average();
  std::printf("machine load (one-minute average): %.2f at the start, %.2f at the end\n", load_at_start, load_at_end);
  std::printf(
      "RESULT load_start=%.2f load_end=%.2f connected_ms=%.0f latency_median_ms=%.1f latency_p95_ms=%.1f hwm_mib=%.1f "
      "idle_capture_cpu_pct=%.2f "
      "idle_video_bytes=%ld",
      load_at_start, load_at_end, connected_ms ? *connected_ms - spawn_ms : -1.0,
      percentile(main_run.latencies_ms, 0.5), percentile(main_run.latencies_ms, 0.95), double(main_run.hwm) / 1024.0,
      main_run.idle_capture_pct, main_run.idle_stream_bytes);
  for (size_t i = 1; i < runs.size(); ++i) {
    std::string m = runs[i].mode;
    std::replace(m.begin(), m.end(), '-', '_');
    std::printf(" %s_latency_median_ms=%.1f %s_latency_p95_ms=%.1f %s_idle_capture_cpu_pct=%.2f", m.c_str(),
                percentile(runs[i].latencies_ms, 0.5), m.c_str(), percentile(runs[i].latencies_ms, 0.95), m.c_str(),
                runs[i].idle_capture_pct);
  }
  std::printf("\n");
  std::fflush(stdout);
  if (!opt.keep.empty()) {
    std::error_code ec;
    fs::create_directories(opt.keep, ec);
    fs::copy(dir, opt.keep, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }
  fs::remove_all(dir);
  for (const auto& r : runs)
    if (r.latencies_ms.empty()) return 1;
  return 0;
}
