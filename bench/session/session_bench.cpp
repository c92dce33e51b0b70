// Whole-session figures on loopback: the test gate, the real app under a
// 1920x1080 X screen and the test agent decoding the video.
//  - start to Connected: from spawning the app (with --join) to its
//    "연결됨" log line;
//  - capture to decoded picture: a square on the X screen changes colour at a
//    known CLOCK_MONOTONIC instant; the agent stamps the first decoded picture
//    that shows the new colour (both clocks are the same system clock);
//  - the app's peak resident memory (VmHWM) over the session.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "drovane/testing/test_gate_process.h"
#include "drovane/testing/files.h"
#include "drovane/testing/x_probe.h"

using drovane::testing::ChildProcess;
using drovane::testing::TestGateProcess;
using drovane::testing::XDriver;
using drovane::testing::read_text;
using drovane::testing::spawn_process;
using drovane::testing::wait_until;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// "MM-DD HH:MM:SS.mmm" of the log line, as milliseconds into the local day.
std::optional<int64_t> log_ms_of_day(const std::string& log, const std::string& marker) {
  std::istringstream in(log);
  std::string line;
  std::regex stamp(R"(^\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d\d\d) )");
  while (std::getline(in, line)) {
    if (line.find(marker) == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_search(line, m, stamp)) return std::nullopt;
    return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 + std::stoll(m[4]);
  }
  return std::nullopt;
}

int64_t now_ms_of_day() {
  auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return ((int64_t(tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000 + ms;
}

long vm_hwm_kib(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = size_t(std::ceil(p * double(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int changes = argc > 1 ? std::atoi(argv[1]) : 40;
  const std::string key = "731946";
  fs::path dir = TestGateProcess::make_work_dir();
  fs::create_directories(dir / "app-tmp");
  fs::create_directories(dir / "agent-tmp");

  TestGateProcess::Options o;
  o.port = 9443;
  o.extra_args = {"--stun-port", "9444", "--relay-port", "9445"};
  o.script = {{"rules", nlohmann::json::array({{{"match", {{"type", "lookup_key_gate"}}},
                                               {"actions", nlohmann::json::array({{{"send", {{"type", "key_gate"},
                                                                                           {"server", "127.0.0.1"}}}}})}}})},
              {"rendezvous", {{"resume", "bench"}}}};
  TestGateProcess gate(o);

  XDriver x;
  // 1920x1080 expected; whatever the screen is, the backdrop covers it.
  const int W = 1920, H = 1080, sq = 240, sx = 120, sy = 120;
  auto backdrop = x.make_backdrop(0, 0, W, H, 0x304050);
  x.fill(backdrop, sx, sy, sq, sq, 0x000000);
  x.move_pointer(W - 5, H - 5);

  ChildProcess agent = spawn_process({DROVANE_AGENT, "--gate", "127.0.0.1:9443", "--key", key, "--frames", "1000000",
                                      "--watch-pixel", fmt::format("{},{}", sx + sq / 2, sy + sq / 2), "--timeout",
                                      "600"},
                                     {{"TMPDIR", (dir / "agent-tmp").string()}, {"DROVANE_GATE_CA", gate.ca_pem()}}, {},
                                     dir / "agent");
  const int64_t start_ms = now_ms_of_day();
  ChildProcess app = spawn_process({DROVANE_APP, "--server", "127.0.0.1", "--join", key},
                                   {{"TMPDIR", (dir / "app-tmp").string()},
                                    {"DROVANE_DEBUG_LOG", "1"},
                                    {"DROVANE_GATE_CA", gate.ca_pem()}},
                                   {"DROVANE_GUI_PREVIEW"}, dir / "app");
  auto app_log = [&] { return read_text(dir / "app-tmp" / "drovane-debug.log"); };
  if (!wait_until([&] { return app_log().find("[main] 연결됨") != std::string::npos; }, 60s, 5ms)) {
    std::fprintf(stderr, "no session:\n%s\n%s\n", app_log().c_str(), agent.read_stdout().c_str());
    app.kill_now();
    agent.kill_now();
    return 1;
  }
  auto connected_ms = log_ms_of_day(app_log(), "[main] 연결됨");
  // Let the first key picture and the encoder settle.
  wait_until([&] { return agent.read_stdout().find("VIDEO ") != std::string::npos; }, 60s, 20ms);
  std::this_thread::sleep_for(1500ms);

  // Alternating colours; each change waits for its picture (or 2 s).
  const uint32_t colours[2] = {0xF0F0F0, 0x101010};
  std::vector<double> latencies_ms;
  std::regex pixel(R"(PIXEL t=(\d+) rgb=([0-9A-Fa-f]{6}))");
  size_t seen_lines = 0;
  for (int i = 0; i < changes; ++i) {
    const uint32_t c = colours[i % 2];
    x.fill(backdrop, sx, sy, sq, sq, c);
    const int64_t t0 = monotonic_ns();
    std::optional<int64_t> t1;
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
            if ((c == colours[0]) == (bright > 128) && std::stoll(m[1]) >= t0) t1 = std::stoll(m[1]);
          }
          return t1.has_value();
        },
        2s, 1ms);
    if (t1) latencies_ms.push_back(double(*t1 - t0) / 1e6);
    std::this_thread::sleep_for(250ms);
  }
  const long hwm = vm_hwm_kib(app.pid);
  const std::string size_line = [&] {
    std::smatch m;
    std::string log = app_log();
    std::regex enc(R"(인코더 생성 (\d+x\d+) (\d+)fps)");
    return std::regex_search(log, m, enc) ? m[1].str() + " at " + m[2].str() + " fps" : std::string("?");
  }();
  app.kill_now();
  agent.kill_now();

  std::printf("session on loopback, encoder %s\n", size_line.c_str());
  if (connected_ms) std::printf("start to Connected:        %lld ms\n", (long long)(*connected_ms - start_ms));
  std::printf("capture to decoded picture: median %.1f ms, p95 %.1f ms (%zu of %d changes seen)\n",
              percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.95), latencies_ms.size(), changes);
  std::printf("app peak memory (VmHWM):  %.1f MiB\n", double(hwm) / 1024.0);
  fs::remove_all(dir);
  return latencies_ms.empty() ? 1 : 0;
}
