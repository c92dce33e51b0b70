#include "drovane/testing/coturn.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "drovane/testing/coro_run.h"
#include "drovane/testing/wait.h"
#include "drovane/transport/stun.h"

namespace drovane::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Coturn::Coturn(CoturnOptions options) : options_(std::move(options)) {
  const std::filesystem::path dir = folder_.path();
  std::vector<std::string> args = {"/usr/bin/turnserver", "-n", "--listening-ip", "127.0.0.1", "--listening-port",
                                   std::to_string(options_.port), "--no-cli", "--no-tls", "--no-dtls",
                                   // One log file under exactly this name (no date or pid added).
                                   "--log-file", (dir / "turn.log").string(), "--simple-log", "--no-stdout-log",
                                   "--pidfile", (dir / "turn.pid").string(), "--userdb", (dir / "turndb").string(),
                                   // Every request it handles in the log, so a failed wait shows
                                   // whether the request arrived.
                                   "--verbose"};
  if (options_.user.empty()) {
    args.push_back("--stun-only");
  } else {
    const std::vector<std::string> turn = {"--relay-ip",
                                           "127.0.0.1",
                                           "--min-port",
                                           std::to_string(options_.min_relay_port),
                                           "--max-port",
                                           std::to_string(options_.max_relay_port),
                                           "--lt-cred-mech",
                                           "--user",
                                           options_.user + ":" + options_.password,
                                           "--realm",
                                           options_.realm,
                                           "--allow-loopback-peers"};
    args.insert(args.end(), turn.begin(), turn.end());
  }
  process_ = spawn_process(args, {}, {}, dir / "process");
}

Coturn::~Coturn() {
  if (process_.pid <= 0) return;
  ::kill(process_.pid, SIGTERM);
  if (!process_.wait_exit(10s)) process_.kill_now();
}

std::string Coturn::address() const { return fmt::format("127.0.0.1:{}", options_.port); }
std::string Coturn::stun_url() const { return "stun:" + address(); }
std::string Coturn::turn_url() const { return "turn:" + address() + "?transport=udp"; }

std::string Coturn::log() const {
  return fmt::format("coturn's log:\n{}\ncoturn's output:\n{}{}", read_text(folder_ / "turn.log"),
                     process_.read_stdout(), process_.read_stderr());
}

bool Coturn::log_says_ready() const {
  const std::string text = read_text(folder_ / "turn.log");
  // The relay servers come up first, then the threads that check
  // credentials, and the user database is opened last; an allocation asked
  // for before then goes unanswered.
  if (text.find("Total General servers") == std::string::npos) return false;
  return options_.user.empty() || text.find("DB connection success") != std::string::npos;
}

bool Coturn::answers_binding() const {
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return run_coro(io, transport::stun_binding(sock, address(), 500ms)).has_value();
}

::testing::AssertionResult Coturn::wait_ready(std::chrono::milliseconds limit) {
  if (process_.pid <= 0) return ::testing::AssertionFailure() << "turnserver did not start";
  std::optional<int> exited;
  const bool ready = wait_until(
      [&] {
        exited = process_.wait_exit(0ms);
        return exited || (log_says_ready() && answers_binding());
      },
      limit, 50ms);
  if (ready && !exited) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  if (exited)
    failure << "turnserver ended early (" << *exited << ")";
  else
    failure << "turnserver not ready within " << limit.count() << " ms";
  return failure << "\n" << log();
}

}  // namespace drovane::testing
