#pragma once
// Starts tests/peers/gate/gate.py for one C++ test and reads its event log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drovane/testing/files.h"

#ifndef DROVANE_SOURCE_DIR
#error "DROVANE_SOURCE_DIR must be defined (drovane_test does it)"
#endif

namespace drovane::testing {

class TestGateProcess {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    nlohmann::json script = nlohmann::json::object();
    std::string ca_dir{};  // empty: a fresh folder per gate
    std::string key_type = "ec";
    std::string cert_names{};  // empty: the gate's default names
    std::vector<std::string> extra_args{};
    // Runs the gate through this command prefix (a network namespace's
    // nsenter, say); empty: directly.
    std::vector<std::string> prefix{};
  };

  // A fresh private folder under $TMPDIR (or /tmp).
  static std::filesystem::path make_work_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return make_temp_folder("drovane-gate", tmp && *tmp ? tmp : "/tmp");
  }

  // Makes only a CA (for "wrong CA" tests); returns the path of its ca.pem.
  static std::string make_ca(const std::filesystem::path& dir) {
    const std::string cmd =
        "/usr/bin/python3 " + gate_script() + " --certs-only --ca-dir " + dir.string() + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("gate.py --certs-only failed");
    return (dir / "ca.pem").string();
  }

  static std::string gate_script() { return std::string(DROVANE_SOURCE_DIR) + "/tests/peers/gate/gate.py"; }

  explicit TestGateProcess(Options opt) {
    dir_ = make_work_dir();
    const std::string ca_dir = opt.ca_dir.empty() ? (dir_ / "ca").string() : opt.ca_dir;
    log_ = dir_ / "events.jsonl";
    const auto script_path = dir_ / "script.json";
    std::ofstream(script_path) << opt.script.dump();

    std::vector<std::string> args = opt.prefix;
    const std::vector<std::string> gate = {"/usr/bin/python3",
                                           gate_script(),
                                           "--host",
                                           opt.host,
                                           "--port",
                                           std::to_string(opt.port),
                                           "--ca-dir",
                                           ca_dir,
                                           "--script",
                                           script_path.string(),
                                           "--log",
                                           log_.string(),
                                           "--key-type",
                                           opt.key_type};
    args.insert(args.end(), gate.begin(), gate.end());
    if (!opt.cert_names.empty()) {
      args.push_back("--cert-names");
      args.push_back(opt.cert_names);
    }
    for (const auto& a : opt.extra_args) args.push_back(a);

    // Everything the child needs is ready before the fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The gate must not outlive a test binary that crashed or was killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_fd_ = fds[0];
    read_ready();
  }

  // The work folder (the CA's key, the event log) goes with the gate; a CA
  // folder handed in through Options::ca_dir belongs to the caller.
  ~TestGateProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestGateProcess(const TestGateProcess&) = delete;
  TestGateProcess& operator=(const TestGateProcess&) = delete;

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_fd_ >= 0) {
      close(out_fd_);
      out_fd_ = -1;
    }
  }

  std::uint16_t port() const { return ready_.at("ws_port").get<std::uint16_t>(); }
  std::string ca_pem() const { return ready_.at("ca").get<std::string>(); }
  const nlohmann::json& ready() const { return ready_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& log_path() const { return log_; }

  // Every complete line of the event log so far.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  // Events of one kind ("recv", "pong", ...).
  std::vector<nlohmann::json> events(const std::string& ev) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
      if (e.value("ev", "") == ev) out.push_back(e);
    return out;
  }

  // Text messages the client sent, parsed.
  std::vector<nlohmann::json> received_messages() const {
    std::vector<nlohmann::json> out;
    for (auto& e : events("recv")) out.push_back(nlohmann::json::parse(e.at("text").get<std::string>()));
    return out;
  }

  // Polls the log until `pred` holds or `limit` passes.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred(events())) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void read_ready() {
    std::string buf;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (buf.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("test gate did not become ready");
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("test gate exited before it was ready");
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string line = buf.substr(0, buf.find('\n'));
    if (line.rfind("READY ", 0) != 0) throw std::runtime_error("unexpected test gate output: " + line);
    ready_ = nlohmann::json::parse(line.substr(6));
  }

  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  nlohmann::json ready_;
};

}  // namespace drovane::testing
