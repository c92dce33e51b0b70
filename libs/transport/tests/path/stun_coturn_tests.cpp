// Against Debian's coturn as a real STUN server on the gate's STUN port.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/ip/udp.hpp>

#include "drovane/testing/coro_run.h"
#include "drovane/testing/files.h"
#include "drovane/transport/stun.h"

extern char** environ;

using namespace drovane::transport;
namespace asio = boost::asio;

namespace {

struct Coturn {
  drovane::testing::TempFolder folder{"drovane-coturn"};
  const std::string dir = folder.path().string();
  pid_t pid = -1;
  Coturn() {
    std::string pidfile = dir + "/turn.pid";
    std::string logfile = dir + "/turn.log";
    std::vector<std::string> args = {"/usr/bin/turnserver", "-n", "--stun-only", "--listening-ip", "127.0.0.1",
                                     "--listening-port", "9444", "--no-cli", "--no-tls", "--no-dtls",
                                     "--pidfile", pidfile, "--log-file", logfile, "--no-stdout-log",
                                     "--userdb", dir + "/turndb"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
  }
  ~Coturn() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

TEST(StunAgainstCoturn, PublicCandidateIsTheSocketsOwnAddress) {
  Coturn turn;
  ASSERT_GT(turn.pid, 0);
  asio::io_context io;
  udp::socket sock(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  // Wait for the server to come up: ask until it answers (generous deadline).
  auto until = SteadyClock::now() + std::chrono::seconds(60);
  std::expected<udp::endpoint, std::string> first = std::unexpected(std::string("not asked"));
  while (SteadyClock::now() < until) {
    first = drovane::testing::run_coro(io, stun_binding(sock, "127.0.0.1:9444", std::chrono::milliseconds(500)));
    if (first) break;
  }
  ASSERT_TRUE(first.has_value()) << first.error();

  auto g = drovane::testing::run_coro(io, gather_candidates(sock, "127.0.0.1:9444"));
  ASSERT_TRUE(g.has_value());
  std::string own = fmt::format("127.0.0.1:{}", sock.local_endpoint().port());
  EXPECT_EQ(g->public_addr, own);
  EXPECT_EQ(g->local_addr, own);
  EXPECT_EQ(g->public_ep, g->local_ep);
}
