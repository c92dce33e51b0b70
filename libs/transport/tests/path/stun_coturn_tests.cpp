// Against Debian's coturn as a real STUN server on the gate's STUN port.
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "drovane/testing/coro_run.h"
#include "drovane/testing/coturn.h"
#include "drovane/transport/stun.h"

using namespace drovane::transport;
namespace asio = boost::asio;

TEST(StunAgainstCoturn, PublicCandidateIsTheSocketsOwnAddress) {
  drovane::testing::Coturn turn({.port = 9444});
  ASSERT_TRUE(turn.wait_ready(std::chrono::seconds(60)));
  asio::io_context io;
  udp::socket sock(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  // The socket's own binding, asked again should a datagram go missing.
  auto until = SteadyClock::now() + std::chrono::seconds(60);
  std::expected<udp::endpoint, std::string> first = std::unexpected(std::string("not asked"));
  while (SteadyClock::now() < until) {
    first = drovane::testing::run_coro(io, stun_binding(sock, "127.0.0.1:9444", std::chrono::milliseconds(500)));
    if (first) break;
  }
  ASSERT_TRUE(first.has_value()) << first.error() << turn.log();

  auto g = drovane::testing::run_coro(io, gather_candidates(sock, "127.0.0.1:9444"));
  ASSERT_TRUE(g.has_value());
  std::string own = fmt::format("127.0.0.1:{}", sock.local_endpoint().port());
  EXPECT_EQ(g->public_addr, own);
  EXPECT_EQ(g->local_addr, own);
  EXPECT_EQ(g->public_ep, g->local_ep);
}
