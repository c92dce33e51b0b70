// The browser road with a real browser, on loopback: the test gate relays the
// signalling, coturn is the STUN server both sides use, the real app runs on
// the browser road (--webrtc) under an X screen, and headless Chromium is the
// agent's page (browser_page.py beside this file, which drives it as the
// end-to-end tests do).
//  - change to browser: a square on the X screen changes colour at a random
//    phase (a CLOCK_MONOTONIC instant); the page reports every presented frame
//    with requestVideoFrameCallback's receiveTime (last packet received),
//    presentationTime, expectedDisplayTime and processingDuration (decode),
//    and one pixel of the frame, on the same clock (the page's clock is tied
//    to it over the DevTools link). The first frame that shows the new colour
//    is the change's;
//  - where the time goes: the app traces every picture (DROVANE_FRAME_TRACE)
//    from the capture's slot through conversion, encoding, the video queue,
//    packetizing and the write into the pipeline, to where its last packet
//    leaves the track's source and reaches the network sink. The page's frame
//    names its RTP timestamp, so each change gets every stage, and the stages
//    add up to change -> received;
//  - frames per second while the screen changes all the time, and the video
//    bytes the page receives while the screen stays still.
//
// Chromium shows a video's frames at the video's own frame rate, which it
// takes from the frames' timestamps (its OnBeginFrameThrottleVideo feature,
// on by default, headless or not). The app sends a picture only when the
// screen changes, so between changes a few hundred ms apart the browser asks
// the video for a frame only every 200-300 ms, and a new picture waits up to
// that long after its decode before it is presented: the tail of received ->
// presented, counted as "held back" below. Agents' browsers do the same, so
// the benchmark keeps it; --no-video-throttle switches the feature off to
// show the rest of the chain without it.
//
// Options: --changes N (default 40), --app PATH (another build of the app),
// --fps-s S (the seconds of constant change, default 5), --idle S (default 5),
// --cover (the backdrop over the app's own window during the changes),
// --seed N (the random phases), --keep DIR (keep the logs there), --env
// NAME=VALUE (for the app; repeatable), --no-video-throttle (see above). With --keep, changes.txt there holds
// every seen change's figures.
// The last line is one machine-readable RESULT line (compare, beside this
// file, reads it).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench_figures.h"
#include "drovane/testing/coturn.h"
#include "drovane/testing/files.h"
#include "drovane/testing/regex.h"
#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/x_probe.h"

// After gtest (in coturn.h), whose names Xlib's macros would change.
#include <X11/Xlib.h>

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

// Greys the square takes in turn, their luma 32 apart: a frame of a change
// the page never showed is not taken for a later change's.
constexpr uint32_t kGreys = 8;
uint32_t grey(uint32_t i) { return 0x101010u + 0x202020u * (i % kGreys); }
constexpr int kScreenW = 1280, kScreenH = 800;
constexpr int kSquare = 240, kSquareX = 120, kSquareY = 120;
const std::string kKey = "731946";

struct Options {
  int changes = 40;
  std::string app = DROVANE_APP;
  int fps_s = 5;
  int idle_s = 5;
  bool cover = false;
  bool no_video_throttle = false;
  unsigned seed = std::random_device{}();
  std::string keep;
  std::map<std::string, std::string> env;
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
    else if (a == "--fps-s")
      o.fps_s = std::atoi(next().c_str());
    else if (a == "--idle")
      o.idle_s = std::atoi(next().c_str());
    else if (a == "--cover")
      o.cover = true;
    else if (a == "--no-video-throttle")
      o.no_video_throttle = true;
    else if (a == "--seed")
      o.seed = unsigned(std::stoul(next()));
    else if (a == "--keep")
      o.keep = next();
    else if (a == "--env") {
      std::string kv = next();
      auto eq = kv.find('=');
      if (eq != std::string::npos) o.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  return o;
}

// The numbers of a "name=value name=value" line.
std::map<std::string, double> fields(const std::string& line) {
  std::map<std::string, double> out;
  static const std::regex kv(R"(([a-z_0-9]+)=(-?[0-9.]+))");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), kv); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = std::stod((*it)[2]);
  return out;
}

// One presented frame of the page (CLOCK_MONOTONIC ns; recv -1: not given).
struct PageFrame {
  int64_t recv = -1, pres = 0, expect = 0, cb = 0;
  double decode_us = -1;
  int64_t rtp = -1;
  int64_t presented = 0;
  int luma = -1;  // of the watched pixel; -1: not read
};

std::vector<PageFrame> page_frames(const std::string& out) {
  std::vector<PageFrame> frames;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("frame ")) continue;
    auto f = fields(line);
    PageFrame p;
    p.recv = int64_t(f["recv"]);
    p.pres = int64_t(f["pres"]);
    p.expect = int64_t(f["expect"]);
    p.cb = int64_t(f["cb"]);
    p.decode_us = f["decode_us"];
    p.rtp = int64_t(f["rtp"]);
    p.presented = int64_t(f["presented"]);
    p.luma = int(f["luma"]);
    frames.push_back(p);
  }
  std::sort(frames.begin(), frames.end(), [](const PageFrame& a, const PageFrame& b) { return a.pres < b.pres; });
  return frames;
}

// One picture as the app traced it (CLOCK_MONOTONIC ns; 0: not reached).
struct AppFrame {
  std::map<std::string, double> f;
  int64_t at(const std::string& k) const {
    auto it = f.find(k);
    return it == f.end() ? 0 : int64_t(it->second) * 1000;  // the log has microseconds
  }
};

std::vector<AppFrame> app_frames(const std::string& log) {
  std::vector<AppFrame> frames;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto p = line.find("(webrtc)프레임 시간 ");
    if (p == std::string::npos) continue;
    frames.push_back(AppFrame{fields(line.substr(p))});
  }
  return frames;
}

// The stages of one change, in order: each from the end of the one before,
// so they add up to change -> received.
struct Stage {
  const char* name;
  const char* key;  // in the RESULT line: s_<key>_ms
  const char* from;
  const char* to;
};
// "t0" is the change, "recv" the page's receiveTime; the rest are the app's stamps.
const Stage kStages[] = {
    {"change to frame in the slot (notice, grab)", "grab", "t0", "slot"},
    {"slot to the loop (pacing, wake-up)", "loop_wait", "slot", "take"},
    {"loop to encoder", "loop", "take", "enc0"},
    {"conversion BGRA to I420", "convert", "enc0", "conv"},
    {"encoding (OpenH264)", "encode", "conv", "enc"},
    {"into the video queue (SPS rewrite, copy)", "sink", "enc", "q"},
    {"queue wait (the write task's wake-up)", "queue", "q", "pop"},
    {"packetizing", "packetize", "pop", "pkt"},
    {"write into the pipeline (appsrc pushes)", "write", "pkt", "wr"},
    {"appsrc queue to its thread (last packet)", "appsrc", "wr", "src"},
    {"webrtcbin to the network sink (last packet)", "webrtcbin", "src", "wire"},
    {"network sink to the page's receive", "network", "wire", "recv"},
};

// Figures of one change in ms; NaN: not known.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
struct ChangeResult {
  double received_ms = kUnknown, presented_ms = kUnknown, displayed_ms = kUnknown, recv_to_pres_ms = kUnknown,
         pres_to_disp_ms = kUnknown, decode_ms = kUnknown;
  std::map<std::string, double> stage_ms;  // by key
  // The two halves of change -> received: what both roads do (capture,
  // conversion, encoding) and what the browser road does after the encoder.
  double encoded_ms = kUnknown, sending_ms = kUnknown;
  int pictures_before = 0;  // the app's pictures between the change and its own
};

struct Change {
  int64_t t0 = 0;
  uint32_t colour = 0;
};

// The luma of a grey (r = g = b) is that value, full range.
bool shows(int luma, uint32_t colour) { return luma >= 0 && std::abs(luma - int(colour & 0xFF)) <= 12; }

void print_row(const char* name, const std::vector<double>& v) {
  if (v.empty()) {
    std::printf("  %-48s %8s\n", name, "-");
    return;
  }
  std::printf("  %-48s %8.1f %8.1f\n", name, percentile(v, 0.5), percentile(v, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  const double load_at_start = load_average();
  std::printf("random phases: seed %u\n", opt.seed);
  std::mt19937 rng(opt.seed);
  fs::path dir = TestGateProcess::make_work_dir();

  TestGateProcess::Options o;
  o.port = 9443;
  o.extra_args = {"--stun-port", "9444", "--relay-port", "9445", "--browser-signalling"};
  o.script = {
      {"rules",
       nlohmann::json::array(
           {{{"match", {{"type", "lookup_key_gate"}}},
             {"actions", nlohmann::json::array({{{"send", {{"type", "key_gate"}, {"server", "127.0.0.1"}}}}})}}})}};
  TestGateProcess gate(o);
  drovane::testing::Coturn stun(drovane::testing::CoturnOptions{.port = 3478});
  if (!stun.wait_ready(60s)) {
    std::fprintf(stderr, "coturn did not start:\n%s\n", stun.log().c_str());
    return 1;
  }

  XDriver x;
  const unsigned long backdrop = x.make_backdrop(0, 0, kScreenW, kScreenH, 0x304050);
  auto paint = [&](uint32_t colour) { x.fill(backdrop, kSquareX, kSquareY, kSquare, kSquare, colour); };
  auto cover_all = [&](bool over) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    if (over)
      XRaiseWindow(d, backdrop);
    else
      XLowerWindow(d, backdrop);
    XSync(d, False);
    XCloseDisplay(d);
  };
  paint(0x000000);
  x.move_pointer(kScreenW - 5, kScreenH - 5);

  for (const char* d : {"app-tmp", "home", "page-tmp"}) fs::create_directories(dir / d);
  const fs::path stop_file = dir / "page-stop", stats_file = dir / "page-stats";
  std::vector<std::string> page_args = {"/usr/bin/python3",
                                        DROVANE_SOURCE_DIR "/bench/browser_session/browser_page.py",
                                        "--gate",
                                        "wss://127.0.0.1:9443",
                                        "--key",
                                        kKey,
                                        "--ca",
                                        gate.ca_pem(),
                                        "--profile",
                                        (dir / "profile").string(),
                                        "--stun",
                                        stun.stun_url(),
                                        "--pixel",
                                        fmt::format("{},{}", kSquareX + kSquare / 2, kSquareY + kSquare / 2),
                                        "--stop-file",
                                        stop_file.string(),
                                        "--stats-file",
                                        stats_file.string()};
  if (opt.no_video_throttle) page_args.push_back("--no-video-throttle");
  ChildProcess page = spawn_process(page_args, {{"TMPDIR", (dir / "page-tmp").string()}}, {}, dir / "page");
  auto page_says = [&](const std::string& what) { return page.read_stdout().find(what) != std::string::npos; };
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\npage said:\n%s%s\napp log:\n%s\n", why.c_str(), page.read_stdout().c_str(),
                 page.read_stderr().c_str(), read_text(dir / "app-tmp" / "drovane-debug.log").c_str());
    return 1;
  };
  if (!wait_until(
          [&] { return page_says("\nclock ") || page.read_stdout().starts_with("clock ") || page_says("error"); }, 120s,
          20ms) ||
      page_says("error"))
    return fail("the page did not start");

  std::map<std::string, std::string> app_env = opt.env;
  app_env["TMPDIR"] = (dir / "app-tmp").string();
  app_env["HOME"] = (dir / "home").string();
  app_env["DROVANE_DEBUG_LOG"] = "1";
  app_env["DROVANE_FRAME_TRACE"] = "1";
  app_env["DROVANE_STUN_URL"] = stun.stun_url();
  app_env["DROVANE_GATE_CA"] = gate.ca_pem();
  ChildProcess app = spawn_process({opt.app, "--server", "127.0.0.1", "--webrtc", "--join", kKey}, app_env,
                                   {"DROVANE_GUI_PREVIEW"}, dir / "app");
  const std::string app_log_path = (dir / "app-tmp" / "drovane-debug.log").string();
  if (!wait_until([&] { return page_says("ready") || page_says("error"); }, 180s, 20ms) || page_says("error")) {
    app.kill_now();
    page.kill_now();
    return fail("no pictures reached the page");
  }
  // The first key pictures and the encoder settle.
  std::this_thread::sleep_for(2s);

  // Changes at random phases: 250 ms apart plus up to four frame intervals,
  // so each change meets the capture and the page's frame clock anywhere.
  if (opt.cover) cover_all(true);
  std::vector<Change> changes;
  std::uniform_int_distribution<int> extra_us(0, 133'000);
  for (int i = 0; i < opt.changes; ++i) {
    const uint32_t c = grey(uint32_t(i) + 1);
    paint(c);
    changes.push_back({monotonic_ns(), c});
    std::this_thread::sleep_for(250ms + std::chrono::microseconds(extra_us(rng)));
  }

  // The screen changing all the time: a new colour every 5 ms.
  const int64_t busy_start = monotonic_ns();
  for (int i = 0; monotonic_ns() - busy_start < int64_t(opt.fps_s) * 1'000'000'000; ++i) {
    paint(0x100000u * uint32_t(i % 15) + 0x0F0F0Fu * uint32_t((i / 15) % 2));
    std::this_thread::sleep_for(5ms);
  }
  const int64_t busy_end = monotonic_ns();
  if (opt.cover) cover_all(false);

  // A still screen (the backdrop over the app's window, whose caret blinks):
  // the video bytes the page receives meanwhile.
  auto page_stats = [&]() -> std::optional<std::map<std::string, double>> {
    const auto count = [&] {
      std::istringstream in(page.read_stdout());
      std::string line;
      std::vector<std::string> v;
      while (std::getline(in, line))
        if (line.starts_with("stats ")) v.push_back(line);
      return v;
    };
    const size_t before = count().size();
    std::ofstream(stats_file) << "1";
    if (!wait_until([&] { return count().size() > before; }, 10s, 10ms)) return std::nullopt;
    return fields(count().back());
  };
  long idle_bytes = -1, idle_frames = -1;
  if (opt.idle_s > 0) {
    cover_all(true);
    std::this_thread::sleep_for(1s);
    const auto s0 = page_stats();
    std::this_thread::sleep_for(std::chrono::seconds(opt.idle_s));
    const auto s1 = page_stats();
    if (s0 && s1) {
      idle_bytes = long(s1->at("bytes") - s0->at("bytes"));
      idle_frames = long(s1->at("frames") - s0->at("frames"));
    }
    cover_all(false);
  }

  std::ofstream(stop_file) << "1";
  if (!wait_until([&] { return page_says("\ndone"); }, 60s, 20ms)) std::fprintf(stderr, "the page did not end\n");
  // The app writes its trace every 2 s, records a second old: 3.5 s more.
  std::this_thread::sleep_for(3500ms);
  const std::string app_log = read_text(app_log_path);
  app.kill_now();
  page.wait_exit(30s);
  page.kill_now();

  const std::string page_out = page.read_stdout();
  const std::vector<PageFrame> frames = page_frames(page_out);
  const std::vector<AppFrame> traced = app_frames(app_log);
  std::map<int64_t, const AppFrame*> by_rtp;
  for (const auto& a : traced)
    if (a.f.count("rtp") && a.f.at("rtp") >= 0) by_rtp[int64_t(a.f.at("rtp"))] = &a;

  std::vector<ChangeResult> results;
  int missed = 0, unseen_before = 0;
  for (const Change& c : changes) {
    const PageFrame* hit = nullptr;
    for (const PageFrame& f : frames)
      if (f.pres > c.t0 && (f.recv < 0 || f.recv > c.t0) && shows(f.luma, c.colour)) {
        hit = &f;
        break;
      }
    if (!hit || hit->pres - c.t0 > 2'000'000'000) {
      ++missed;
      continue;
    }
    // A frame presented between the callbacks before this one and this one
    // was not seen: it may have been the change's.
    if (hit != &frames.front() && hit->presented - (hit - 1)->presented > 1) ++unseen_before;
    ChangeResult r;
    auto ms = [](int64_t ns) { return double(ns) / 1e6; };
    r.presented_ms = ms(hit->pres - c.t0);
    r.displayed_ms = ms(hit->expect - c.t0);
    r.pres_to_disp_ms = ms(hit->expect - hit->pres);
    if (hit->recv >= 0) {
      r.received_ms = ms(hit->recv - c.t0);
      r.recv_to_pres_ms = ms(hit->pres - hit->recv);
    }
    if (hit->decode_us >= 0) r.decode_ms = hit->decode_us / 1000.0;
    if (auto it = by_rtp.find(hit->rtp); it != by_rtp.end()) {
      const AppFrame& a = *it->second;
      auto at = [&](const std::string& k) -> int64_t {
        if (k == "t0") return c.t0;
        if (k == "recv") return hit->recv;
        return a.at(k);
      };
      for (const Stage& s : kStages) {
        const int64_t from = at(s.from), to = at(s.to);
        if (from > 0 && to > 0) r.stage_ms[s.key] = ms(to - from);
      }
      if (a.at("enc") > 0) {
        r.encoded_ms = ms(a.at("enc") - c.t0);
        if (hit->recv >= 0) r.sending_ms = ms(hit->recv - a.at("enc"));
      }
      for (const auto& b : traced)
        if (b.at("enc") > c.t0 && b.at("enc") < a.at("enc")) ++r.pictures_before;
    }
    results.push_back(r);
  }

  auto column = [&](const std::function<double(const ChangeResult&)>& pick) {
    std::vector<double> v;
    for (const auto& r : results)
      if (double x = pick(r); !std::isnan(x)) v.push_back(x);
    return v;
  };
  const auto received = column([](const ChangeResult& r) { return r.received_ms; });
  const auto presented = column([](const ChangeResult& r) { return r.presented_ms; });
  const auto displayed = column([](const ChangeResult& r) { return r.displayed_ms; });
  const auto recv_to_pres = column([](const ChangeResult& r) { return r.recv_to_pres_ms; });
  const auto pres_to_disp = column([](const ChangeResult& r) { return r.pres_to_disp_ms; });
  const auto decode = column([](const ChangeResult& r) { return r.decode_ms; });

  std::string size_line = "?";
  {
    std::smatch m;
    if (std::regex_search(app_log, m, std::regex(R"(인코더 생성 (\d+x\d+) (\d+)fps)")))
      size_line = m[1].str() + " at " + m[2].str() + " fps";
  }
  std::printf("browser road on loopback (headless Chromium%s), encoder %s; changes seen %zu/%d\n",
              opt.no_video_throttle ? ", its video frame-rate throttle off" : "", size_line.c_str(), results.size(),
              opt.changes);
  std::printf("  %-48s %8s %8s\n", "(ms)", "median", "p95");
  print_row("change -> received by the browser (last packet)", received);
  print_row("received -> presented", recv_to_pres);
  print_row("  of which decode (processingDuration)", decode);
  print_row("change -> presented", presented);
  print_row("presented -> expected display", pres_to_disp);
  print_row("change -> displayed (expectedDisplayTime)", displayed);
  // A picture presented more than three display frames after its receipt
  // waited for the browser's throttled frame request (decode takes ~1 ms).
  constexpr double kHeldBackMs = 50;
  const long held_back =
      std::count_if(recv_to_pres.begin(), recv_to_pres.end(), [](double v) { return v > kHeldBackMs; });
  std::printf("  held back by the browser (received -> presented over %.0f ms): %ld of %zu changes\n", kHeldBackMs,
              held_back, recv_to_pres.size());
  std::printf("where change -> received goes (stages add up to it; per change)\n");
  std::map<std::string, std::vector<double>> stage_values;
  for (const Stage& s : kStages) {
    // (Taken as they are: a stage between two threads' stamps may come out
    // a little below zero.)
    std::vector<double> v;
    for (const auto& r : results)
      if (auto it = r.stage_ms.find(s.key); it != r.stage_ms.end()) v.push_back(it->second);
    stage_values[s.key] = v;
    print_row(s.name, v);
  }
  const auto encoded = column([](const ChangeResult& r) { return r.encoded_ms; });
  const auto sending = column([](const ChangeResult& r) { return r.sending_ms; });
  print_row("change -> encoded (what both roads do)", encoded);
  print_row("encoded -> received (the browser road's sending)", sending);
  {
    std::vector<std::string> slow;
    std::vector<size_t> order(results.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return results[a].displayed_ms > results[b].displayed_ms; });
    std::string line;
    for (size_t k = 0; k < order.size() && k < 5; ++k)
      line += fmt::format(" {:.1f}({})", results[order[k]].displayed_ms, results[order[k]].pictures_before);
    int others = 0;
    for (const auto& r : results) others += r.pictures_before;
    std::printf("  slowest change -> displayed (app pictures between change and its own):%s; %d in all\n", line.c_str(),
                others);
  }

  // Frames per second while the screen changed every 5 ms (the first half
  // second left out: the change began there).
  const int64_t fps_from = busy_start + 500'000'000;
  const double fps_secs = double(busy_end - fps_from) / 1e9;
  // The page's callbacks may skip frames (one per rendering of the page):
  // its count of presented frames says how many there were.
  const PageFrame *first = nullptr, *last = nullptr;
  for (const auto& f : frames)
    if (f.pres >= fps_from && f.pres < busy_end) {
      if (!first) first = &f;
      last = &f;
    }
  int app_count = 0;
  for (const auto& a : traced)
    if (a.at("enc") >= fps_from && a.at("enc") < busy_end) ++app_count;
  const double page_fps = first && last != first
                              ? double(last->presented - first->presented) / (double(last->pres - first->pres) / 1e9)
                              : 0;
  const double app_fps = fps_secs > 0 ? app_count / fps_secs : 0;
  std::printf("screen changing every 5 ms for %d s: %.1f frames/s presented by the page, %.1f encoded by the app\n",
              opt.fps_s, page_fps, app_fps);
  if (opt.idle_s > 0)
    std::printf("still screen for %d s: %ld video bytes, %ld frames received by the page\n", opt.idle_s, idle_bytes,
                idle_frames);
  {
    std::smatch a, b;
    if (std::regex_search(page_out, a, std::regex(R"(\nclock offset_ns=(-?\d+) rtt_us=(\d+))")) &&
        std::regex_search(page_out, b, std::regex(R"(clock-end offset_ns=(-?\d+) rtt_us=(\d+))")))
      std::printf("page clock tie: round trip %s us at the start, %s us at the end; drift %.2f ms\n",
                  a[2].str().c_str(), b[2].str().c_str(), (std::stod(b[1]) - std::stod(a[1])) / 1e6);
  }
  {
    std::smatch m;
    if (std::regex_search(app_log, m, std::regex(R"(\(webrtc\)송신 경로 싱크:([^\n]*))")))
      std::printf("send path sinks:%s\n", m[1].str().c_str());
  }
  if (missed) std::printf("changes not seen: %d\n", missed);
  if (unseen_before)
    std::printf("changes whose frame came right after one the page's callbacks skipped (may be late): %d\n",
                unseen_before);

  const double load_at_end = load_average();
  std::printf("machine load (one-minute average): %.2f at the start, %.2f at the end\n", load_at_start, load_at_end);
  std::string result = fmt::format(
      "RESULT load_start={:.2f} load_end={:.2f} received_median_ms={:.1f} received_p95_ms={:.1f} "
      "displayed_median_ms={:.1f} displayed_p95_ms={:.1f} presented_median_ms={:.1f} "
      "recv_to_presented_median_ms={:.1f} "
      "decode_median_ms={:.1f} encoded_median_ms={:.2f} sending_median_ms={:.2f} sending_p95_ms={:.2f} fps={:.1f} "
      "app_fps={:.1f} idle_video_bytes={} seen={} held_back={} video_throttle={}",
      load_at_start, load_at_end, percentile(received, 0.5), percentile(received, 0.95), percentile(displayed, 0.5),
      percentile(displayed, 0.95), percentile(presented, 0.5), percentile(recv_to_pres, 0.5), percentile(decode, 0.5),
      percentile(encoded, 0.5), percentile(sending, 0.5), percentile(sending, 0.95), page_fps, app_fps, idle_bytes,
      results.size(), held_back, opt.no_video_throttle ? 0 : 1);
  for (const Stage& s : kStages)
    if (!stage_values[s.key].empty())
      result += fmt::format(" s_{}_ms={:.2f}", s.key, percentile(stage_values[s.key], 0.5));
  std::printf("%s\n", result.c_str());
  std::fflush(stdout);
  if (!opt.keep.empty()) {
    std::error_code ec;
    fs::create_directories(opt.keep, ec);
    // The browser's profile holds its sockets, which do not copy.
    for (const char* d : {"app", "app-tmp", "page"})
      fs::copy(dir / d, fs::path(opt.keep) / d, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    // Every seen change on a line of its own.
    std::ofstream out(fs::path(opt.keep) / "changes.txt");
    for (const auto& r : results) {
      out << fmt::format("received={:.2f} presented={:.2f} displayed={:.2f} decode={:.2f} pictures_before={}",
                         r.received_ms, r.presented_ms, r.displayed_ms, r.decode_ms, r.pictures_before);
      for (const Stage& st : kStages)
        if (auto it = r.stage_ms.find(st.key); it != r.stage_ms.end())
          out << fmt::format(" {}={:.2f}", st.key, it->second);
      out << "\n";
    }
  }
  fs::remove_all(dir);
  return results.empty() ? 1 : 0;
}
