#pragma once
// What the daemon's gate tests share: short times, gate script pieces and the
// fixture (private HOME, gates on 127.0.0.1/127.0.0.2 with one CA, the
// service log, the loop on a thread of its own).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/daemon_config.h"
#include "daemon/registration_loop.h"
#include "drovane/base/service_flags.h"
#include "drovane/testing/files.h"
#include "drovane/testing/gate_setup.h"
#include "drovane/testing/x_probe.h"
#include "state/stored_state.h"

namespace drovane::service::daemon_test {

using namespace std::chrono_literals;
using drovane::testing::read_text;
using drovane::testing::TestGateProcess;
using drovane::testing::wait_until;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Short times: one loop "second" is 20 ms, the session's periods under two
// seconds. Limits on the gate's answers stay generous, since the gate is a
// Python process on a machine that may be busy; and a session never counts as
// long (a failing connection can take seconds there too).
inline DaemonConfig fast_config() {
  DaemonConfig c;
  c.times.second = 20ms;
  c.times.long_session = 1h;
  c.times.discover_answer = 5s;
  c.times.register_answer = 5s;
  c.times.heartbeat = 1000ms;
  c.times.silence_check = 500ms;
  c.times.silence_limit = 1500ms;
  c.times.stop_poll = 50ms;
  c.times.unregister_close = 500ms;
  return c;
}

inline json send(json msg) { return {{"send", std::move(msg)}}; }
inline json rule(json match, json actions) { return {{"match", std::move(match)}, {"actions", std::move(actions)}}; }
inline json type_is(const char* t) { return {{"type", t}}; }
inline json registered() { return send({{"type", "device_registered"}, {"user_id", 7}}); }
// Discovery answered by the gate asked: register here.
inline const json kDiscoverHere =
    rule(type_is("discover_gate"), {send({{"type", "gate_unavailable"}, {"reason", ""}})});

inline const Creds kCreds{"user01", "pw-1", "거실 맥", "dev-0001", "", ""};

class DaemonGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("DROVANE_IN_NETNS"), std::string("1")) << "run through tests/tools/in-netns";
    dir_ = folder_.path();
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "ca");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("DROVANE_BOOTSTRAP", "127.0.0.1", 1);
    setenv("DROVANE_NO_UPDATE", "1", 1);
    unsetenv("DROVANE_TARGET_APP");
    unsetenv("DROVANE_DEBUG_LOG");
    base::stop_requested.clear();
    base::update_pending.clear();
    base::restart_requested.clear();
  }
  void TearDown() override {
    stop_loop();
    gates_.clear();
  }

  TestGateProcess& start_gate(const std::string& host, json script) {
    auto o = drovane::testing::gate_options(std::move(script), host, (dir_ / "ca").string());
    gates_.push_back(std::make_unique<TestGateProcess>(o));
    drovane::testing::trust_gate_ca(gates_.back()->ca_pem());
    return *gates_.back();
  }
  // A CA without any gate, for tests where no gate answers.
  void trust_ca_only() { drovane::testing::trust_gate_ca(TestGateProcess::make_ca(dir_ / "ca")); }

  std::string service_log() const { return read_text(dir_ / "home/Library/Logs/Drovane/drovane-service.log"); }
  bool log_has(const std::string& line, std::chrono::milliseconds limit = 30s) const {
    return wait_until([&] { return service_log().find("[daemon] " + line + "\n") != std::string::npos; }, limit);
  }

  void start_loop(DaemonConfig config = fast_config()) {
    loop_done_ = false;
    loop_ = std::thread([this, config] {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, run_registration_loop(config), [&](std::exception_ptr) {
        loop_done_ = true;
        io.stop();
      });
      io.run();
    });
  }
  void stop_loop() {
    if (!loop_.joinable()) return;
    base::stop_requested.set();
    loop_.join();
  }
  bool loop_ended_by_itself(std::chrono::milliseconds limit = 30s) {
    if (!wait_until([&] { return loop_done_.load(); }, limit)) return false;
    loop_.join();
    return true;
  }

#ifdef DROVANE_FAKE_APP
  // A bundle whose executable is the recording stand-in.
  static fs::path make_fake_app(const fs::path& bundle) {
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>kr.co.quillbex.drovane</string>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>Drovane</string>\n</dict>\n</plist>\n";
    fs::copy_file(DROVANE_FAKE_APP, bundle / "Contents/MacOS/Drovane", fs::copy_options::overwrite_existing);
    return bundle;
  }
#endif

  // Messages of one type the client sent to a gate, parsed.
  static std::vector<json> sent_of(const TestGateProcess& g, const std::string& type) {
    std::vector<json> out;
    for (auto& m : g.received_messages())
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
  static bool gate_got(const TestGateProcess& g, const std::string& type, std::chrono::milliseconds limit = 30s) {
    return g.wait_for([&](const std::vector<json>&) { return !sent_of(g, type).empty(); }, limit);
  }

  // Declared first, so removed last: the gates keep their files in it.
  drovane::testing::TempFolder folder_{"drovane-daemon"};
  fs::path dir_;
  std::vector<std::unique_ptr<TestGateProcess>> gates_;
  std::thread loop_;
  std::atomic<bool> loop_done_{false};
};
}  // namespace drovane::service::daemon_test
