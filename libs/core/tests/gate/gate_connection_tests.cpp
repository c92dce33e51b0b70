// GateConnection against the Python test gate over real TLS on loopback, plus
// raw TCP listeners for what the gate must never do (stay silent, refuse).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drovane/core/errors.h"
#include "drovane/core/gate_connection.h"
#include "drovane/testing/gate_setup.h"
#include "drovane/testing/socket_buffers.h"

using namespace drovane::core;
using namespace drovane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace net = boost::asio;
using net::awaitable;

namespace {

using Clock = std::chrono::steady_clock;

const GateFrame* as_frame(const GateRead& r) { return std::get_if<GateFrame>(&r); }

// Reads frames until one of `kind` comes (skipping others), within `limit`.
awaitable<std::optional<GateFrame>> frame_of_kind(GateConnection& c, FrameKind kind,
                                                  std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto r = co_await next_gate_frame(c, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    auto* f = as_frame(r);
    if (!f) co_return std::nullopt;
    if (f->kind == kind) co_return *f;
  }
  co_return std::nullopt;
}

// Opens and drops a connection (inside the coroutine: an open connection keeps
// its reader pending, and so the runtime busy, until it is dropped).
std::expected<void, CoreError> connect_sync(const std::string& url) {
  return run_on_strand([url]() -> awaitable<std::expected<void, CoreError>> {
    std::string u = url;
    auto c = co_await open_gate_connection(std::move(u));
    if (!c) co_return std::unexpected(c.error());
    co_return std::expected<void, CoreError>{};
  });
}

// A raw TCP listener on 127.0.0.1 that does something fixed with each client.
class RawListener {
 public:
  enum class Mode { Silent, CaptureHelloAndClose };
  RawListener(std::uint16_t port, Mode mode, int backlog = 16) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    listen(fd_, backlog);
  }
  ~RawListener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) close(c);
  }
  void serve() {
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (mode_ == Mode::Silent) {
          clients_.push_back(c);
          continue;
        }
        std::string hello;
        char buf[4096];
        // A TLS record header (5 bytes) gives the ClientHello's length.
        while (hello.size() < 5 ||
               hello.size() < 5 + ((std::size_t(std::uint8_t(hello[3])) << 8) | std::uint8_t(hello[4]))) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          hello.append(buf, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard lk(m_);
          hello_ = hello;
        }
        close(c);
      }
    });
  }
  std::string hello() {
    std::lock_guard lk(m_);
    return hello_;
  }
  int fd() const { return fd_; }

 private:
  Mode mode_;
  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::mutex m_;
  std::string hello_;
};

struct HelloExtensions {
  std::vector<std::uint16_t> sigalgs;
  bool has_sni = false;
  std::string sni;
  bool has_alpn = false;
};

// Walks a captured TLS ClientHello to its extensions.
HelloExtensions parse_client_hello(const std::string& rec) {
  HelloExtensions out;
  auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(rec.at(i)); };
  auto u16 = [&](std::size_t i) { return static_cast<std::uint16_t>((u8(i) << 8) | u8(i + 1)); };
  std::size_t p = 5;  // record header
  if (u8(p) != 1) throw std::runtime_error("not a ClientHello");
  p += 4;           // handshake header
  p += 2 + 32;      // version, random
  p += 1 + u8(p);   // session id
  p += 2 + u16(p);  // cipher suites
  p += 1 + u8(p);   // compression methods
  const std::size_t ext_end = p + 2 + u16(p);
  p += 2;
  while (p + 4 <= ext_end) {
    const std::uint16_t type = u16(p);
    const std::uint16_t len = u16(p + 2);
    const std::size_t body = p + 4;
    if (type == 0x000d) {
      const std::uint16_t n = u16(body);
      for (std::size_t i = 0; i < n; i += 2) out.sigalgs.push_back(u16(body + 2 + i));
    } else if (type == 0x0000) {
      out.has_sni = true;
      const std::uint16_t name_len = u16(body + 3);
      out.sni = rec.substr(body + 5, name_len);
    } else if (type == 0x0010) {
      out.has_alpn = true;
    }
    p = body + len;
  }
  return out;
}

class GateConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("DROVANE_GATE_CA"); }
};

}  // namespace

TEST_F(GateConnectionTest, ExchangesMessagesWithExactHandshakeHeaders) {
  TestGateProcess gate(gate_options({{"rules",
                                      {{{"match", {{"type", "lookup_key_gate"}}},
                                        {"actions", {{{"send", {{"type", "key_gate"}, {"server", "g-$key"}}}}}}}}}}));
  trust_gate_ca(gate.ca_pem());
  auto got = run_on_strand([]() -> awaitable<std::string> {
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return "connect: " + fmt_core_error(c.error());
    const ClientMsg lookup = ClientMsg::LookupKeyGate{"123456"};
    auto sent = co_await send_client_msg(*c, lookup);
    if (!sent) co_return "send: " + fmt_core_error(sent.error());
    auto f = co_await frame_of_kind(*c, FrameKind::Text);
    co_return f ? f->payload : "no text frame";
  });
  EXPECT_EQ(json::parse(got), json({{"type", "key_gate"}, {"server", "g-123456"}}));

  // The gate saw our exact bytes in a (masked, else it refuses) text frame.
  ASSERT_TRUE(gate.wait_for([](auto& ev) {
    for (auto& e : ev)
      if (e["ev"] == "recv") return true;
    return false;
  }));
  EXPECT_EQ(gate.events("recv").at(0)["text"], R"({"type":"lookup_key_gate","key":"123456"})");

  const auto hs = gate.events("handshake").at(0);
  EXPECT_EQ(hs["path"], "/");
  std::map<std::string, std::string> headers;
  for (auto& h : hs["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
  std::vector<std::string> names;
  for (auto& [k, v] : headers) {
    std::string lower;
    for (char ch : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.push_back(lower);
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("host", "connection", "upgrade", "sec-websocket-version",
                                                     "sec-websocket-key"));
  EXPECT_EQ(hs["headers"].size(), 5u);
  for (auto& [k, v] : headers) {
    if (k == "Host") {
      EXPECT_EQ(v, "127.0.0.1:9443");
    } else if (k == "Connection") {
      EXPECT_EQ(v, "Upgrade");
    } else if (k == "Upgrade") {
      EXPECT_EQ(v, "websocket");
    } else if (k == "Sec-WebSocket-Version") {
      EXPECT_EQ(v, "13");
    }
  }
}

TEST_F(GateConnectionTest, ConnectsByNameAndIpv6Literal) {
  // Two gates of one CA: on the IPv6 loopback, and on 127.0.0.1 for the name
  // "localhost" (the certificate names both).
  const std::string ca_dir = (TestGateProcess::make_work_dir() / "ca").string();
  TestGateProcess v6(gate_options(json::object(), "::1", ca_dir));
  TestGateProcess v4(gate_options(json::object(), "127.0.0.1", ca_dir));
  trust_gate_ca(v6.ca_pem());
  auto a = connect_sync("wss://[::1]:9443");
  EXPECT_TRUE(a) << fmt_core_error(a.error());
  auto b = connect_sync("wss://localhost:9443/");
  EXPECT_TRUE(b) << fmt_core_error(b.error());
  const auto hs6 = v6.events("handshake");
  ASSERT_EQ(hs6.size(), 1u);
  for (auto& h : hs6[0]["headers"]) {
    if (h[0] == "Host") {
      EXPECT_EQ(h[1], "[::1]:9443");
    }
  }
  const auto hs4 = v4.events("handshake");
  ASSERT_EQ(hs4.size(), 1u);
  for (auto& h : hs4[0]["headers"]) {
    if (h[0] == "Host") {
      EXPECT_EQ(h[1], "localhost:9443");
    }
  }
}

TEST_F(GateConnectionTest, UntrustedCertificatesAreRefused) {
  TestGateProcess gate(gate_options(json::object()));
  // No CA configured: the system store does not know the test CA.
  unsetenv("DROVANE_GATE_CA");
  auto a = connect_sync(gate_url());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, CoreErrorKind::Signaling);
  EXPECT_THAT(a.error().text, ::testing::StartsWith("ws connect: 127.0.0.1:9443: "));
  EXPECT_THAT(a.error().text, ::testing::HasSubstr("certificate verify failed"));

  // Another CA.
  const auto other = TestGateProcess::make_work_dir();
  trust_gate_ca(TestGateProcess::make_ca(other));
  auto b = connect_sync(gate_url());
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().text, ::testing::HasSubstr("certificate verify failed"));

  // A missing CA file is reported, not ignored.
  trust_gate_ca("/nonexistent/ca.pem");
  auto d = connect_sync(gate_url());
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().text, ::testing::StartsWith("ws connect: DROVANE_GATE_CA /nonexistent/ca.pem"));
}

// Connections share one TLS configuration, made for the CA setting in force:
// another setting gets its own, and going back works as before.
TEST_F(GateConnectionTest, SharedTlsConfigurationFollowsTheCaSetting) {
  TestGateProcess gate(gate_options(json::object()));
  prepare_gate_tls();  // what start-up does, before any CA is named here
  trust_gate_ca(gate.ca_pem());
  for (int i = 0; i < 2; ++i) {
    auto ok = connect_sync(gate_url());
    ASSERT_TRUE(ok) << i << ": " << ok.error().text;
  }
  const auto other = TestGateProcess::make_work_dir();
  trust_gate_ca(TestGateProcess::make_ca(other));
  auto refused = connect_sync(gate_url());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, ::testing::HasSubstr("certificate verify failed"));
  trust_gate_ca(gate.ca_pem());
  auto again = connect_sync(gate_url());
  EXPECT_TRUE(again) << again.error().text;

  // The same name with other contents is another setting too: a CA file
  // replaced in place is read again.
  const auto copy = other / "trusted.pem";
  std::filesystem::copy_file(gate.ca_pem(), copy);
  trust_gate_ca(copy.string());
  auto by_copy = connect_sync(gate_url());
  ASSERT_TRUE(by_copy) << by_copy.error().text;
  std::filesystem::copy_file(other / "ca.pem", copy, std::filesystem::copy_options::overwrite_existing);
  auto replaced = connect_sync(gate_url());
  ASSERT_FALSE(replaced);
  EXPECT_THAT(replaced.error().text, ::testing::HasSubstr("certificate verify failed"));
  std::filesystem::remove_all(other);
}

TEST_F(GateConnectionTest, CertificateForAnotherNameIsRefused) {
  auto opt = gate_options(json::object());
  opt.cert_names = "gate1.drovane.example";
  TestGateProcess gate(opt);
  trust_gate_ca(gate.ca_pem());
  auto c = connect_sync(gate_url());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text, ::testing::HasSubstr("certificate verify failed"));
  EXPECT_TRUE(gate.events("handshake").empty());
}

TEST_F(GateConnectionTest, RsaOnlyGateFailsTheTlsHandshake) {
  auto opt = gate_options(json::object());
  opt.key_type = "rsa";
  TestGateProcess gate(opt);
  trust_gate_ca(gate.ca_pem());
  auto c = connect_sync(gate_url());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text, ::testing::StartsWith("ws connect: 127.0.0.1:9443: "));
  EXPECT_TRUE(gate.events("handshake").empty());
}

TEST_F(GateConnectionTest, OffersExactlyTheThreeSignatureSchemesAndNoAlpn) {
  {
    RawListener l(kGatePort, RawListener::Mode::CaptureHelloAndClose);
    l.serve();
    auto c = connect_sync(gate_url());
    ASSERT_FALSE(c);
    const auto ext = parse_client_hello(l.hello());
    EXPECT_EQ(ext.sigalgs, (std::vector<std::uint16_t>{0x0401, 0x0403, 0x0807}));
    EXPECT_FALSE(ext.has_alpn);
    EXPECT_FALSE(ext.has_sni);  // an IP address is never sent as a server name
  }
  {
    RawListener l(kGatePort, RawListener::Mode::CaptureHelloAndClose);
    l.serve();
    (void)connect_sync("wss://localhost:9443");
    const auto ext = parse_client_hello(l.hello());
    EXPECT_TRUE(ext.has_sni);
    EXPECT_EQ(ext.sni, "localhost");
  }
}

TEST_F(GateConnectionTest, SilentServerHitsTheHandshakeDeadline) {
  RawListener l(kGatePort, RawListener::Mode::Silent);
  l.serve();
  const auto t0 = Clock::now();
  auto c = connect_sync(gate_url());
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "ws connect: 127.0.0.1:9443: 핸드셰이크 시간 초과");
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 60s);
}

TEST_F(GateConnectionTest, UnansweredTcpConnectHitsItsDeadline) {
  // A listener that never accepts, with its queue filled: further SYNs are
  // dropped, so the connect neither succeeds nor fails by itself.
  RawListener l(kGatePort, RawListener::Mode::Silent, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(s, F_SETFL, O_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kGatePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  std::this_thread::sleep_for(200ms);  // let the fillers' handshakes settle into the full queue
  const auto t0 = Clock::now();
  auto c = connect_sync(gate_url());
  const auto took = Clock::now() - t0;
  for (int s : fillers) close(s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "ws connect: 127.0.0.1:9443: 연결 시간 초과");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 60s);
}

TEST_F(GateConnectionTest, OpeningFailuresCarryTheirTexts) {
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {"wss://:9443", "ws connect: 주소에 호스트가 없음: wss://:9443"},
      {"wss://[]:9443/x", "ws connect: 주소에 호스트가 없음: wss://[]:9443/x"},
  };
  for (const auto& c : cases) {
    auto r = connect_sync(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
  }
  auto bad = connect_sync("not a url");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text, ::testing::StartsWith("ws connect: "));
  // Nothing listens: refused, with the address and the port from the URL.
  auto refused = connect_sync("wss://127.0.0.1:9443");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, ::testing::StartsWith("ws connect: 127.0.0.1:9443: "));
  auto refused6 = connect_sync("wss://[::1]:9443");
  ASSERT_FALSE(refused6);
  EXPECT_THAT(refused6.error().text, ::testing::StartsWith("ws connect: [::1]:9443: "));
  auto unresolved = connect_sync("wss://gate1.drovane.example:9443");
  ASSERT_FALSE(unresolved);
  EXPECT_THAT(unresolved.error().text, ::testing::StartsWith("ws connect: gate1.drovane.example: "));
}

TEST_F(GateConnectionTest, PingReachesTheCallerAndIsAnsweredOnce) {
  TestGateProcess gate(gate_options(
      {{"on_connect", {{{"ping", "p-1"}}, {{"sleep", 0.3}}, {{"send", {{"type", "key_gate_not_found"}}}}}}}));
  trust_gate_ca(gate.ca_pem());
  auto seen = run_on_strand([]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return seen;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await next_gate_frame(*c, 20s);
      auto* f = as_frame(r);
      if (!f) break;
      if (f->kind == FrameKind::Ping) {
        seen.push_back("ping:" + f->payload);
        // Answering it ourselves must not make a second pong.
        GateFrame pong = GateFrame::pong(f->payload);
        auto sent = co_await send_gate_frame(*c, std::move(pong));
        if (!sent) seen.push_back("pong failed");
      } else if (f->kind == FrameKind::Text) {
        seen.push_back("text:" + f->payload);
      }
    }
    // A message after the pong(s): when the gate logs it, every pong is logged.
    const ClientMsg hb = ClientMsg::SessionHeartbeat{"1"};
    (void)co_await send_client_msg(*c, hb);
    co_await sleep_for(200ms);
    co_return seen;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"ping:p-1", R"(text:{"type": "key_gate_not_found"})"}));
  ASSERT_TRUE(gate.wait_for([](auto& ev) {
    for (auto& e : ev)
      if (e["ev"] == "recv") return true;
    return false;
  }));
  const auto pongs = gate.events("pong");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0]["hex"], "702d31");
}

// The gate stops reading and floods pings: the pongs pile up unread until
// the connection takes no more bytes. A write then gives up at its limit,
// and the connection counts as dead (reads give the failure at once).
TEST_F(GateConnectionTest, WritesToAGateThatStopsReadingGiveUpAtTheirLimit) {
  TestGateProcess gate(gate_options({{"on_connect", {{{"flood_pings", true}}}}}));
  trust_gate_ca(gate.ca_pem());
  auto got = run_on_strand([]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto c = co_await open_gate_connection(gate_url());
    if (!c) co_return std::vector<std::string>{"connect failed"};
    // The send buffer is the one to fill: at its least size a few kilobytes
    // left unread fill it. The gate's pings need not keep coming for that,
    // and on a busy machine they may not: a receiver short of memory takes
    // back its window and then ignores acknowledgements that arrive beyond
    // it, so the gate resends its data at ever longer intervals, long before
    // the megabytes of a loopback send buffer are written.
    if (shrink_socket_buffers_to_port(kGatePort, ShrunkBuffers::Send) == 0)
      co_return std::vector<std::string>{"no socket to the gate"};
    // Take the pings as they come (each read answers one with a pong the
    // gate leaves unread) and send a heartbeat between bursts, until a
    // heartbeat cannot be written: that write gives up at its limit. Earlier
    // heartbeats may well go out.
    set_gate_write_limit(*c, 500ms);
    const ClientMsg hb = ClientMsg::SessionHeartbeat{"1"};
    const auto stall_end = Clock::now() + 90s;
    std::expected<void, CoreError> sent;
    Clock::duration took{};
    while (Clock::now() < stall_end) {
      for (const auto burst_end = Clock::now() + 20ms; Clock::now() < burst_end;)
        (void)co_await next_gate_frame(*c, 20ms);
      const auto t0 = Clock::now();
      sent = co_await send_client_msg(*c, hb);
      took = Clock::now() - t0;
      if (!sent) break;
    }
    out.push_back(sent ? "sent" : sent.error().text);
    out.push_back(took >= 450ms && took < 5s ? "at the limit" : std::to_string(took / 1ms) + " ms");
    // What was queued before still comes, then the failure.
    for (;;) {
      auto r = co_await next_gate_frame(*c, 5s);
      if (as_frame(r)) continue;
      out.push_back(std::holds_alternative<ReadFailed>(r) ? "read failed" : "no failure");
      break;
    }
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"Connection timed out", "at the limit", "read failed"}));
}

TEST_F(GateConnectionTest, UnsolicitedPongFromTheCallerIsSent) {
  TestGateProcess gate(gate_options(json::object()));
  trust_gate_ca(gate.ca_pem());
  run_on_strand([]() -> awaitable<void> {
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return;
    GateFrame ping = GateFrame::ping("hb");
    (void)co_await send_gate_frame(*c, std::move(ping));
    GateFrame pong = GateFrame::pong("x");
    (void)co_await send_gate_frame(*c, std::move(pong));
    const ClientMsg hb = ClientMsg::DeviceHeartbeat{};
    (void)co_await send_client_msg(*c, hb);
    co_await sleep_for(200ms);
  });
  ASSERT_TRUE(gate.wait_for([](auto& ev) {
    for (auto& e : ev)
      if (e["ev"] == "recv") return true;
    return false;
  }));
  EXPECT_EQ(gate.events("ping").size(), 1u);
  EXPECT_EQ(gate.events("pong").size(), 1u);
}

TEST_F(GateConnectionTest, GateCloseGivesCloseFrameThenEndOfStream) {
  TestGateProcess gate(gate_options(
      {{"on_connect", {{{"send_binary_hex", "0102"}}, {{"close", {{"code", 4000}, {"reason", "bye"}}}}}}}));
  trust_gate_ca(gate.ca_pem());
  auto seen = run_on_strand([]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return seen;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await next_gate_frame(*c, 20s);
      if (auto* f = as_frame(r)) {
        if (f->kind == FrameKind::Binary)
          seen.push_back("binary:" + std::to_string(f->payload.size()));
        else if (f->kind == FrameKind::Close)
          seen.push_back("close:" + std::to_string(f->close_code.value_or(0)) + ":" + f->payload);
        else
          seen.push_back("other");
      } else if (std::holds_alternative<StreamEnded>(r)) {
        seen.push_back("ended");
      } else if (auto* e = std::get_if<ReadFailed>(&r)) {
        seen.push_back("failed:" + e->text);
      } else {
        seen.push_back("timeout");
      }
    }
    co_return seen;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"binary:2", "close:4000:bye", "ended", "ended"}));
  ASSERT_TRUE(gate.wait_for([](auto& ev) {
    for (auto& e : ev)
      if (e["ev"] == "closed") return true;
    return false;
  }));
  EXPECT_EQ(gate.events("closed").at(0)["code"], 4000);  // our answering close frame
}

TEST_F(GateConnectionTest, ReadDeadlinesDoNotBreakTheStream) {
  // The gate stays silent until asked, so both time-outs below are certain.
  TestGateProcess gate(gate_options({{"rules",
                                      {{{"match", {{"type", "device_heartbeat"}}},
                                        {"actions", {{{"send", {{"type", "device_ready"}, {"key", "1"}}}}}}}}}}));
  trust_gate_ca(gate.ca_pem());
  auto seen = run_on_strand([]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return seen;
    auto zero = co_await next_gate_frame(*c, 0ms);
    seen.push_back(std::holds_alternative<ReadTimedOut>(zero) ? "zero:timeout" : "zero:?");
    const auto t0 = Clock::now();
    auto short_wait = co_await next_gate_frame(*c, 300ms);
    const auto took = Clock::now() - t0;
    seen.push_back(std::holds_alternative<ReadTimedOut>(short_wait) && took >= 300ms ? "short:timeout" : "short:?");
    const ClientMsg hb = ClientMsg::DeviceHeartbeat{};
    (void)co_await send_client_msg(*c, hb);
    auto later = co_await frame_of_kind(*c, FrameKind::Text);
    seen.push_back(later ? later->payload : "none");
    co_return seen;
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "zero:timeout");
  EXPECT_EQ(seen[1], "short:timeout");
  EXPECT_EQ(json::parse(seen[2]), json({{"type", "device_ready"}, {"key", "1"}}));
}

TEST_F(GateConnectionTest, ZeroLimitTakesAFrameAlreadyWaiting) {
  TestGateProcess gate(gate_options({{"on_connect", {{{"send", {{"type", "device_ready"}, {"key", "1"}}}}}}}));
  trust_gate_ca(gate.ca_pem());
  auto got = run_on_strand([&gate]() -> awaitable<std::string> {
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return "no connection";
    // Only zero-limit reads: the frame must be taken once it has arrived,
    // with nobody waiting for it when it came.
    for (int i = 0; i < 400; ++i) {
      auto r = co_await next_gate_frame(*c, 0ms);
      if (auto* f = as_frame(r)) co_return f->payload;
      if (!std::holds_alternative<ReadTimedOut>(r)) co_return "stream ended";
      co_await sleep_for(100ms);
    }
    co_return "timeout";
  });
  ASSERT_NE(got, "timeout");
  EXPECT_EQ(json::parse(got), json({{"type", "device_ready"}, {"key", "1"}}));
}

TEST_F(GateConnectionTest, DroppedConnectionEndsWithoutCloseFrame) {
  TestGateProcess gate(gate_options(json::object()));
  trust_gate_ca(gate.ca_pem());
  run_on_strand([]() -> awaitable<void> {
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return;
    const ClientMsg hb = ClientMsg::DeviceHeartbeat{};
    (void)co_await send_client_msg(*c, hb);
  });
  ASSERT_TRUE(gate.wait_for([](auto& ev) {
    for (auto& e : ev)
      if (e["ev"] == "closed") return true;
    return false;
  }));
  EXPECT_EQ(gate.events("closed").at(0)["code"], 1006);
}

TEST_F(GateConnectionTest, ReadAheadIsBoundedInBytesAndResumesWhenTaken) {
  // 24 frames of 1 MiB while the caller is busy elsewhere: the reader holds
  // only a few megabytes of them, and every frame still arrives once taken.
  constexpr int kFrames = 24;
  const std::string big(1024 * 1024, 'x');
  TestGateProcess gate(gate_options({{"on_connect", {{{"send_raw", big}, {"repeat", kFrames}}}}}));
  trust_gate_ca(gate.ca_pem());
  struct Seen {
    std::size_t peak_queued = 0;
    int frames = 0;
    bool all_whole = true;
  };
  auto seen = run_on_strand([&big]() -> awaitable<Seen> {
    Seen s;
    const std::string url = gate_url();
    auto c = co_await open_gate_connection(url);
    if (!c) co_return s;
    // Busy: nothing is taken until the reader has filled up and stopped.
    const auto end = Clock::now() + 20s;
    std::size_t last = 0;
    int steady = 0;
    while (Clock::now() < end && steady < 5) {
      co_await sleep_for(100ms);
      const std::size_t now_queued = queued_frame_bytes(*c);
      s.peak_queued = std::max(s.peak_queued, now_queued);
      steady = now_queued == last && now_queued > 0 ? steady + 1 : 0;
      last = now_queued;
    }
    while (s.frames < kFrames) {
      auto r = co_await next_gate_frame(*c, 20s);
      auto* f = as_frame(r);
      if (!f) break;
      if (f->kind != FrameKind::Text) continue;
      ++s.frames;
      s.all_whole = s.all_whole && f->payload == big;
      s.peak_queued = std::max(s.peak_queued, queued_frame_bytes(*c));
    }
    co_return s;
  });
  EXPECT_EQ(seen.frames, kFrames);
  EXPECT_TRUE(seen.all_whole);
  EXPECT_GE(seen.peak_queued, 4u * 1024 * 1024);  // it did read ahead...
  EXPECT_LE(seen.peak_queued, 5u * 1024 * 1024);  // ...by the bound and one frame at most
}

// A gate floods pings while the caller is busy elsewhere: the reader answers
// every one at once, yet what waits for the caller stays within the reader's
// bound (256 frames), each queued ping is answered once however the caller
// answers it too, and the connection carries on as before.
TEST_F(GateConnectionTest, PingFloodWhileNobodyReadsStaysWithinTheQueueBound) {
  constexpr int kPings = 100'000;
  constexpr std::size_t kBoundFrames = 256;
  constexpr std::size_t kPingPayload = 125;
  TestGateProcess gate(
      gate_options({{"on_connect", {{{"ping_burst", kPings}}, {{"send", {{"type", "key_gate_not_found"}}}}}},
                    {"rules",
                     {{{"match", {{"type", "device_heartbeat"}}},
                       {"actions", {{{"send", {{"type", "device_ready"}, {"key", "1"}}}}}}}}}}));
  trust_gate_ca(gate.ca_pem());
  struct Seen {
    bool burst_answered = false;
    std::size_t peak_queued = 0;
    std::size_t pings = 0;
    std::vector<std::string> texts;
  };
  auto seen = run_on_strand([&gate]() -> awaitable<Seen> {
    Seen s;
    auto c = co_await open_gate_connection(gate_url());
    if (!c) co_return s;
    // Busy: nothing is taken until the gate has had a pong for every ping.
    const auto end = Clock::now() + 240s;
    while (Clock::now() < end && !s.burst_answered) {
      co_await sleep_for(50ms);
      s.peak_queued = std::max(s.peak_queued, queued_frame_bytes(*c));
      s.burst_answered = !gate.events("burst_answered").empty();
    }
    // What was queued, answered as callers do; then the gate's message that
    // followed the burst, and an exchange of our own.
    while (s.texts.empty()) {
      auto r = co_await next_gate_frame(*c, 20s);
      auto* f = as_frame(r);
      if (!f) co_return s;
      if (f->kind == FrameKind::Ping) {
        ++s.pings;
        GateFrame pong = GateFrame::pong(f->payload);
        (void)co_await send_gate_frame(*c, std::move(pong));
      } else if (f->kind == FrameKind::Text) {
        s.texts.push_back(f->payload);
      }
    }
    const ClientMsg hb = ClientMsg::DeviceHeartbeat{};
    (void)co_await send_client_msg(*c, hb);
    auto later = co_await frame_of_kind(*c, FrameKind::Text);
    s.texts.push_back(later ? later->payload : "none");
    co_return s;
  });
  ASSERT_TRUE(seen.burst_answered);
  ASSERT_EQ(seen.texts.size(), 2u);
  // Beyond the bound, at most the message whose read was under way.
  EXPECT_LE(seen.peak_queued, kBoundFrames * kPingPayload + seen.texts[0].size());
  EXPECT_GE(seen.pings, 1u);
  EXPECT_LE(seen.pings, kBoundFrames);
  EXPECT_EQ(json::parse(seen.texts[0]), json({{"type", "key_gate_not_found"}}));
  EXPECT_EQ(json::parse(seen.texts[1]), json({{"type", "device_ready"}, {"key", "1"}}));
  // One pong per ping: the burst's, and none after it from the caller's own.
  EXPECT_EQ(gate.events("burst_answered").at(0)["pongs"], kPings);
  EXPECT_TRUE(gate.events("pong").empty());
}
