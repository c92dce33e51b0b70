/*
 * Tests the UDP helpers: socket address parsing and formatting, resolving a host and port,
 * classifying transient errors, buffer tuning output, and the blocking UdpSocket wrapper together
 * with the async receive with a deadline. Each test builds its own loopback sockets on port 0, so
 * the system picks free ports and tests never share state.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "drovane/testing/coro_run.h"
#include "drovane/testing/regex.h"
#include "drovane/transport/udp_util.h"

using namespace drovane::transport;
namespace asio = boost::asio;
using boost::system::error_code;

TEST(SocketAddr, ParseAndFormatTable) {
  struct Case {
    const char* text;
    const char* expect;  // nullptr: not a socket address
  };
  // The table shows that IPv6 needs brackets, IPv4 must not have them, a port must be present and
  // within 0 to 65535, and host names are not parsed here.
  const Case cases[] = {
      {"127.0.0.1:9444", "127.0.0.1:9444"},
      {"[::1]:80", "[::1]:80"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"10.0.0.1", nullptr},
      {"10.0.0.1:65536", nullptr},
      {"10.0.0.1:-1", nullptr},
      {"::1:80", nullptr},
      {"[10.0.0.1]:80", nullptr},
      {"gate1.drovane.example:9444", nullptr},
      {"", nullptr},
      {":80", nullptr},
      {"1.2.3.4:", nullptr},
  };
  for (const auto& c : cases) {
    auto ep = parse_socket_addr(c.text);
    if (!c.expect) {
      EXPECT_FALSE(ep) << c.text;
    } else {
      ASSERT_TRUE(ep) << c.text;
      EXPECT_EQ(format_addr(*ep), c.expect);
    }
  }
}

TEST(ResolveFirstAddr, PrefersIpv4AndFallsBackToOtherFamilies) {
  auto v4 = resolve_first_addr("localhost:9445");
  ASSERT_TRUE(v4.has_value()) << v4.error().message();
  EXPECT_EQ(format_addr(*v4), "127.0.0.1:9445");
  auto v6 = resolve_first_addr("[::1]:9445");
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  EXPECT_EQ(format_addr(*v6), "[::1]:9445");
  // Text with no port does not resolve, even when the host does.
  EXPECT_FALSE(resolve_first_addr("localhost").has_value());
  EXPECT_EQ(make_error_code(UdpErrc::no_addr).message(), "no addr");
}

TEST(TransientErrors, Table) {
  using boost::system::errc::make_error_code;
  namespace errc = boost::system::errc;
  EXPECT_TRUE(is_transient_udp_error(make_error_code(errc::connection_refused)));
  EXPECT_TRUE(is_transient_udp_error(make_error_code(errc::connection_reset)));
  // Raw system-category codes 10040 and 10054 also count as transient, next to the portable
  // refused and reset codes.
  EXPECT_TRUE(is_transient_udp_error(error_code(10040, boost::system::system_category())));
  EXPECT_TRUE(is_transient_udp_error(error_code(10054, boost::system::system_category())));
  EXPECT_FALSE(is_transient_udp_error(make_error_code(errc::bad_file_descriptor)));
  EXPECT_FALSE(is_transient_udp_error(make_error_code(errc::network_unreachable)));
  // A cancelled operation and an empty error code are not transient, so callers do not retry after
  // a cancel or on success.
  EXPECT_FALSE(is_transient_udp_error(asio::error::operation_aborted));
  EXPECT_FALSE(is_transient_udp_error(error_code()));
}

TEST(TuneBuffers, PrintsWhatTheSystemGranted) {
  auto s = UdpSocket::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(s.has_value());
  ::testing::internal::CaptureStderr();
  auto sizes = tune_udp_buffers(s->fd());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(sizes.recv_bytes, 0);
  EXPECT_GT(sizes.send_bytes, 0);
  // Sizes are shown in KB by integer division, so 212992 granted bytes print as 208.
  EXPECT_EQ(err, fmt::format("[net] UDP 버퍼 요청=8MB 적용 recv={}KB send={}KB\n", sizes.recv_bytes / 1024,
                             sizes.send_bytes / 1024));
}

TEST(UdpSocketTest, BlockingReceiveTimesOutAndDuplicatesShareTheSocket) {
  auto a = UdpSocket::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto b = UdpSocket::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(a && b);
  // set_recv_timeout returns an empty error on success, so ASSERT_FALSE checks that it worked.
  ASSERT_FALSE(a->set_recv_timeout(std::chrono::milliseconds(200)));
  std::array<uint8_t, 64> buf;
  udp::endpoint from;
  auto t0 = SteadyClock::now();
  auto r = a->recv_from(buf, from);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is_timeout_error(r.error())) << r.error().message();
  // The bound is 150 ms, under the 200 ms timeout, so a slightly early wakeup still passes.
  EXPECT_GE(SteadyClock::now() - t0, std::chrono::milliseconds(150));

  auto dup = b->duplicate();
  ASSERT_TRUE(dup.has_value());
  const uint8_t msg[] = {'h', 'i'};
  ASSERT_FALSE(dup->send_to(msg, *a->local_endpoint()));
  r = a->recv_from(buf, from);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2u);
  // The datagram sent through the duplicate arrives from b's own endpoint, which shows that both
  // handles share one socket.
  EXPECT_EQ(from, *b->local_endpoint());
}

TEST(UdpSocketTest, TakesOverAnAsyncSocketAsBlocking) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The socket is made non-blocking first, so the O_NONBLOCK check at the end proves that
  // from_async clears the flag.
  s.non_blocking(true);
  auto port = s.local_endpoint().port();
  auto owned = UdpSocket::from_async(std::move(s));
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->local_endpoint()->port(), port);
  EXPECT_EQ(fcntl(owned->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(RecvFromUntil, TimesOutThenStillReceives) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket peer(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::array<uint8_t, 64> buf;
  auto r = drovane::testing::run_coro(io, recv_from_until(s, buf, SteadyClock::now() + std::chrono::milliseconds(100)));
  EXPECT_TRUE(r.timed_out);
  // A stale timer must not cancel the next receive.
  send_datagram(peer, "x", s.local_endpoint());
  // The datagram is already queued, so this call returns at once with one byte instead of waiting
  // for the 5 s deadline.
  r = drovane::testing::run_coro(io, recv_from_until(s, buf, SteadyClock::now() + std::chrono::seconds(5)));
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.size, 1u);
  EXPECT_EQ(r.from, peer.local_endpoint());
}
