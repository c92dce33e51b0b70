/*
 * Tests the hole-punch path on loopback: how marker datagrams are classified, which targets and
 * labels an attempt uses, the text helpers, and whole attempts against real sockets. PunchFixture
 * owns an io_context and the socket under test, and runs run_punch_attempt or verify_punched_path
 * to completion through run_coro. ScriptedPeer tasks are spawned on the same io_context before
 * that call, so they make progress while the attempt runs; they record every datagram they get and
 * answer according to their callbacks. Log gathers the attempt's lines so tests can search them.
 * After an attempt returns, tests restart and poll the io_context so that datagrams still queued
 * reach the peers before they are counted.
 */
#include <gtest/gtest.h>

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>

#include <boost/asio/use_awaitable.hpp>

#include "drovane/testing/coro_run.h"
#include "drovane/transport/punch.h"

using namespace drovane::transport;
using drovane::testing::run_coro;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// With port 0 the system picks a free port when a socket binds to this endpoint; tests then read
// the real port back through local_endpoint().
udp::endpoint lo(uint16_t port) { return udp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

// The sink lambda captures this, so a Log must outlive every attempt that is handed its sink; here
// each Log is a fixture member or a test local that lives for the whole run.
struct Log {
  std::vector<std::string> lines;
  PunchLog sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  // This is a substring search over every line, so a needle may match in the middle of a longer
  // line; with no lines it returns false.
  bool has(std::string_view needle) const {
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Compares only the first m.size() bytes, so "DRVNE-PROBE-extra" begins with "DRVNE-PROBE", while
// a datagram shorter than the marker never matches.
bool begins(std::span<const uint8_t> d, std::string_view m) {
  return d.size() >= m.size() && std::string_view(reinterpret_cast<const char*>(d.data()), m.size()) == m;
}

// A scripted peer: `on_start` runs once (e.g. an early ACK), `on_datagram` for
// each datagram it receives, until `until`.
struct ScriptedPeer {
  udp::socket sock;
  std::vector<std::string> received;
  std::function<void(ScriptedPeer&)> on_start;
  std::function<void(ScriptedPeer&, std::span<const uint8_t>, const udp::endpoint&)> on_datagram;

  // Binding to lo(0) at construction gives each peer its own ephemeral loopback port before any
  // test reads addr().
  explicit ScriptedPeer(asio::io_context& io) : sock(io, lo(0)) {}
  udp::endpoint addr() const { return sock.local_endpoint(); }
  // The returned error code is dropped, so a failed send leaves no trace in the test.
  void send(std::string_view m, const udp::endpoint& to) { send_datagram(sock, m, to); }

  // The task is detached, and it progresses only while the io_context runs, so it must be started
  // before the attempt is driven. It stops receiving once the lifetime (15 s unless given) has
  // passed.
  void start(asio::io_context& io, std::chrono::milliseconds lifetime = 15s) {
    asio::co_spawn(io, run(SteadyClock::now() + lifetime), asio::detached);
  }
  // on_start runs once inside the coroutine, before the first receive. The loop ends at the
  // deadline or on an error that is_transient_udp_error rejects; refused or reset errors are
  // skipped and the receive starts again.
  asio::awaitable<void> run(SteadyClock::time_point until) {
    if (on_start) on_start(*this);
    std::array<uint8_t, 2048> buf;
    for (;;) {
      auto r = co_await recv_from_until(sock, buf, until);
      if (r.timed_out || (r.ec && !is_transient_udp_error(r.ec))) co_return;
      if (r.ec) continue;
      std::span<const uint8_t> d(buf.data(), r.size);
      // Whole datagrams are stored as strings, so count matches exact contents only:
      // "DRVNE-PROBE-extra" is not counted as "DRVNE-PROBE".
      received.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
      if (on_datagram) on_datagram(*this, d, r.from);
    }
  }
  int count(std::string_view m) const { return int(std::count(received.begin(), received.end(), std::string(m))); }
};

// Every scripted peer sends to target.local_endpoint(), the socket that the attempt under test
// owns.
struct PunchFixture : ::testing::Test {
  asio::io_context io;
  udp::socket target{io, lo(0)};
  Log log;

  // run_coro drives io until this awaitable finishes. Peers spawned earlier share io, so they run
  // meanwhile. d is the attempt's time limit, 3 s unless given.
  std::expected<PunchOutcome, TransportError> punch(const udp::endpoint& pub, const udp::endpoint& local,
                                                    bool local_only, std::chrono::milliseconds d = 3s) {
    return run_coro(io, run_punch_attempt(d, target, pub, local, local_only, log.sink()));
  }
};

}  // namespace

// PUNCH and PROBE count by their prefix, ACK only as the whole datagram.
TEST(PunchDatagrams, ClassifiedByTheirMarker) {
  struct Case {
    std::string_view datagram;
    PunchDatagram kind;
  } cases[] = {
      {"DRVNE-PUNCH", PunchDatagram::Punch},
      {"DRVNE-PUNCH and more", PunchDatagram::Punch},
      {"DRVNE-ACK", PunchDatagram::Ack},
      {"DRVNE-ACK ", PunchDatagram::Other},
      {"DRVNE-PROBE", PunchDatagram::Probe},
      {"DRVNE-PROBE2", PunchDatagram::Probe},
      {"DRVNE-PUNC", PunchDatagram::Other},
      {"DRVNE-HS", PunchDatagram::Other},
      {"", PunchDatagram::Other},
      {"drvne-punch", PunchDatagram::Other},
  };
  // Each marker string is viewed as raw bytes, which is the form classify_punch_datagram takes.
  for (const auto& k : cases) {
    std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(k.datagram.data()), k.datagram.size());
    EXPECT_EQ(classify_punch_datagram(d), k.kind) << k.datagram;
  }
}

TEST(PunchTargets, LocalOnlyAndDuplicates) {
  auto a = lo(1000), b = lo(2000);
  // Expected order is local first, then public. Equal candidates collapse into one target, and
  // local_only keeps the local one alone. A label is "local" only for an exact match with the
  // local candidate; any other address, lo(3000) included, is "public".
  EXPECT_EQ(punch_targets(b, a, false), (std::vector{a, b}));
  EXPECT_EQ(punch_targets(a, a, false), (std::vector{a}));
  EXPECT_EQ(punch_targets(b, a, true), (std::vector{a}));
  EXPECT_EQ(matched_candidate_label(a, b, a), "local");
  EXPECT_EQ(matched_candidate_label(b, b, a), "public");
  EXPECT_EQ(matched_candidate_label(lo(3000), b, a), "public");
}

TEST(PunchTexts, ClockAndErrorDisplay) {
  using namespace std::chrono;
  // 2026-01-02 15:04:05.067 UTC is 00:04:05.067 on the next day in UTC+9.
  system_clock::time_point t{seconds(1767366245) + milliseconds(67)};
  EXPECT_EQ(punch_clock_text(t), "00:04:05.067 (epoch 1767366245.067)");
  // A time before the epoch is expected to print as "?".
  EXPECT_EQ(punch_clock_text(system_clock::time_point{} - seconds(5)), "?");
  EXPECT_EQ(format_transport_error({TransportError::Kind::Stun, "x"}), "STUN error: x");
  EXPECT_EQ(format_transport_error({TransportError::Kind::Signaling, "x"}), "signaling error: x");
  EXPECT_EQ(format_transport_error({TransportError::Kind::Punch, "x"}), "hole punch failed: x");
  EXPECT_EQ(format_transport_error({TransportError::Kind::Io, "x"}), "io error: x");
}

TEST(PunchBothSides, TwoAttemptsOnLoopbackConfirmLocal) {
  asio::io_context io;
  udp::socket a(io, lo(0)), b(io, lo(0));
  Log la, lb;
  std::optional<std::expected<PunchOutcome, TransportError>> rb;
  // b's attempt is spawned with a handler that stores its result, while a's attempt below is
  // driven by run_coro on the same single-threaded io_context.
  asio::co_spawn(io, run_punch_attempt(8s, b, a.local_endpoint(), a.local_endpoint(), true, lb.sink()),
                 [&](std::exception_ptr, std::expected<PunchOutcome, TransportError> r) { rb = std::move(r); });
  // The public candidate becomes lo(1) only when the two endpoints compare equal; otherwise it is
  // b's address. With local_only true, only the local candidate is targeted, as the log check at
  // the end expects.
  auto ra = run_coro(io, run_punch_attempt(8s, a, a.local_endpoint() == b.local_endpoint() ? lo(1) : b.local_endpoint(),
                                           b.local_endpoint(), true, la.sink()));
  // Let the other side finish too.
  io.restart();
  // run_coro returns once a's attempt ends, and b's may still be verifying: single handlers run
  // until rb is set or no work is left.
  while (!rb && io.run_one()) {
  }
  ASSERT_TRUE(ra.has_value()) << ra.error().text << "\n" << la.all();
  ASSERT_TRUE(rb && rb->has_value()) << lb.all();
  EXPECT_EQ(ra->addr, b.local_endpoint());
  EXPECT_EQ(ra->label, "local");
  EXPECT_EQ((*rb)->addr, a.local_endpoint());
  EXPECT_EQ((*rb)->label, "local");
  EXPECT_TRUE(la.has("[verify] ✅ 역방향 확인 peer=")) << la.all();
  EXPECT_TRUE(la.lines.front().starts_with("\n===== [punch] 새 시도 t=")) << la.all();
  EXPECT_TRUE(la.has(" local_only=true timeout=8s targets=[" + format_addr(b.local_endpoint()) + "] peer.local="))
      << la.all();
}

// Both sides on one runtime of two threads, each attempt a task on its own
// strand with its socket: the timers' handlers, the receives and the tasks
// share the two threads.
TEST(PunchBothSides, TwoAttemptsOnTheMultiThreadedRuntime) {
  // Each socket is built on its own strand, so its handlers are serialized there even though two
  // threads run io.
  asio::io_context io;
  auto sa = asio::make_strand(io), sb = asio::make_strand(io);
  udp::socket a(sa, lo(0)), b(sb, lo(0));
  Log la, lb;
  auto fa = asio::co_spawn(sa, run_punch_attempt(8s, a, b.local_endpoint(), b.local_endpoint(), true, la.sink()),
                           asio::use_future);
  auto fb = asio::co_spawn(sb, run_punch_attempt(8s, b, a.local_endpoint(), a.local_endpoint(), true, lb.sink()),
                           asio::use_future);
  // Both run() calls return only when both tasks and every pending handler have finished; fa.get()
  // and fb.get() then rethrow any exception that escaped an attempt.
  std::thread second([&io] { io.run(); });
  io.run();
  second.join();
  auto ra = fa.get();
  auto rb = fb.get();
  ASSERT_TRUE(ra.has_value()) << ra.error().text << "\n" << la.all();
  ASSERT_TRUE(rb.has_value()) << rb.error().text << "\n" << lb.all();
  EXPECT_EQ(ra->addr, b.local_endpoint());
  EXPECT_EQ(rb->addr, a.local_endpoint());
}

TEST_F(PunchFixture, AckFirstPeerIsVerified) {
  ScriptedPeer peer(io);
  // The peer opens with an ACK and echoes a PROBE back for each probe. The attempt gets lo(1) as
  // public and the peer as local, so the match is labelled "local".
  peer.on_start = [&](ScriptedPeer& p) { p.send("DRVNE-ACK", target.local_endpoint()); };
  peer.on_datagram = [](ScriptedPeer& p, std::span<const uint8_t> d, const udp::endpoint& from) {
    if (begins(d, "DRVNE-PROBE")) p.send("DRVNE-PROBE", from);
  };
  peer.start(io);
  auto r = punch(lo(1), peer.addr(), false);
  ASSERT_TRUE(r.has_value()) << r.error().text << log.all();
  EXPECT_EQ(r->addr, peer.addr());
  EXPECT_EQ(r->label, "local");
  auto from = format_addr(peer.addr());
  EXPECT_TRUE(log.has("[punch] ACK 수신 from=" + from + " path=local attempts=")) << log.all();
  EXPECT_TRUE(log.has("[verify] ✅ 역방향 확인 peer=" + from + " probes_sent=")) << log.all();
  EXPECT_TRUE(log.has("[punch] ✅ 양방향 확정 from=" + from + " path=local → 직결")) << log.all();
  // Three ACKs answer the peer's ACK; the verify rounds add one per probe.
  io.restart();
  io.poll();
  EXPECT_GE(peer.count("DRVNE-ACK"), 3);
}

TEST_F(PunchFixture, ProbeFirstPeerIsVerified) {
  ScriptedPeer peer(io);
  peer.on_start = [&](ScriptedPeer& p) { p.send("DRVNE-PROBE", target.local_endpoint()); };
  peer.on_datagram = [](ScriptedPeer& p, std::span<const uint8_t> d, const udp::endpoint& from) {
    if (begins(d, "DRVNE-PROBE")) p.send("DRVNE-PROBE-extra", from);
  };
  peer.start(io);
  // Here the peer is the public candidate and lo(1) the local one, so success is labelled
  // "public".
  auto r = punch(peer.addr(), lo(1), false);
  ASSERT_TRUE(r.has_value()) << r.error().text << log.all();
  EXPECT_EQ(r->label, "public");
  auto from = format_addr(peer.addr());
  EXPECT_TRUE(log.has("[punch] PROBE 선수신 from=" + from + " path=public attempts=")) << log.all();
  EXPECT_TRUE(log.has("[punch] ✅ 양방향 확정(PROBE경로) from=" + from + " path=public → 직결")) << log.all();
}

TEST_F(PunchFixture, OneWayPeerFallsBack) {
  // The peer ACKs and keeps sending PUNCH/ACK but never answers a probe.
  ScriptedPeer peer(io);
  peer.on_start = [&](ScriptedPeer& p) { p.send("DRVNE-ACK", target.local_endpoint()); };
  peer.on_datagram = [](ScriptedPeer& p, std::span<const uint8_t> d, const udp::endpoint& from) {
    // Probes are answered with PUNCH, never PROBE, so verification hears the peer but gets no
    // reverse probe and must wait out kVerifyWindow.
    if (begins(d, "DRVNE-PROBE")) p.send("DRVNE-PUNCH", from);
  };
  peer.start(io);
  auto t0 = SteadyClock::now();
  auto r = punch(lo(1), peer.addr(), false, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(SteadyClock::now() - t0, kVerifyWindow);
  auto from = format_addr(peer.addr());
  EXPECT_EQ(r.error().kind, TransportError::Kind::Punch);
  EXPECT_EQ(r.error().text, "path local to " + from + " confirmed one-way only (no reverse data) — falling back");
  EXPECT_TRUE(log.has("[verify] ⏱️ 타임아웃 peer=" + from + " probes_sent=")) << log.all();
  EXPECT_FALSE(log.has("probes_recv=0 ")) << log.all();  // it heard the peer, yet one-way
  EXPECT_TRUE(log.has(" last_dropped_from=None → 단방향 판정")) << log.all();
  EXPECT_TRUE(log.has("[punch] ❌ verify 실패(단방향) from=" + from + " path=local → 릴레이 폴백")) << log.all();
}

TEST_F(PunchFixture, SilentPeerRunsToTheDeadline) {
  // Port 9 is given as the local candidate and port 7 as public, so the expected targets list port
  // 9 first.
  auto silent = lo(9);  // discard port: nobody answers
  auto t0 = SteadyClock::now();
  auto r = punch(lo(7), silent, false, 1000ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_GE(SteadyClock::now() - t0, 1000ms);
  std::string targets = "[127.0.0.1:9, 127.0.0.1:7]";
  EXPECT_TRUE(r.error().text.starts_with("no response after ")) << r.error().text;
  EXPECT_TRUE(r.error().text.ends_with(" attempts to " + targets)) << r.error().text;
  // About five rounds in one second (200 ms apart).
  EXPECT_TRUE(log.has("[punch] ❌ 무응답 데드라인 attempts=")) << log.all();
  EXPECT_TRUE(log.has(" first_punch_at=None 수신source=[] targets=" + targets + " → 릴레이 폴백")) << log.all();
}

TEST_F(PunchFixture, PunchOnlyPeerGetsAcksAndTheAttemptRunsOut) {
  ScriptedPeer peer(io);
  peer.on_start = [&](ScriptedPeer& p) { p.send("DRVNE-PUNCH", target.local_endpoint()); };
  // The peer only ever echoes PUNCH; the attempt, limited to local_only, is expected to reply with
  // at least one ACK yet never to succeed.
  peer.on_datagram = [&](ScriptedPeer& p, std::span<const uint8_t> d, const udp::endpoint& from) {
    if (begins(d, "DRVNE-PUNCH")) p.send("DRVNE-PUNCH", from);
  };
  peer.start(io);
  auto r = punch(lo(1), peer.addr(), true, 1200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(log.has("[punch] PUNCH 첫 수신 from=" + format_addr(peer.addr()) + " at attempt=")) << log.all();
  EXPECT_TRUE(log.has(" first_punch_at=Some(")) << log.all();
  EXPECT_FALSE(log.has("first_punch_at=None")) << log.all();
  io.restart();
  io.poll();
  EXPECT_GE(peer.count("DRVNE-ACK"), 1);
}

TEST_F(PunchFixture, StrangersAndNearMarkers) {
  // A PUNCH from an unknown source gets an ACK and is listed; "DRVNE-ACK" with
  // trailing bytes is no ACK.
  ScriptedPeer stranger(io);
  stranger.on_start = [&](ScriptedPeer& p) {
    p.send("DRVNE-PUNCH", target.local_endpoint());
    // Of these three datagrams, only the first is a PUNCH; "DRVNE-ACKx" and "hello" make up
    // other_recv=2, and the stranger is expected to get exactly one ACK back.
    p.send("DRVNE-ACKx", target.local_endpoint());
    p.send("hello", target.local_endpoint());
  };
  stranger.start(io);
  auto r = punch(lo(7), lo(9), false, 800ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(log.has("punch_recv=1 other_recv=2 ")) << log.all();
  EXPECT_TRUE(log.has("수신source=[" + format_addr(stranger.addr()) + "]")) << log.all();
  io.restart();
  io.poll();
  EXPECT_EQ(stranger.count("DRVNE-ACK"), 1);
}

TEST_F(PunchFixture, AckFromNeitherCandidateIsPublic) {
  ScriptedPeer peer(io);
  peer.on_start = [&](ScriptedPeer& p) { p.send("DRVNE-ACK", target.local_endpoint()); };
  peer.on_datagram = [](ScriptedPeer& p, std::span<const uint8_t> d, const udp::endpoint& from) {
    if (begins(d, "DRVNE-PROBE")) p.send("DRVNE-PROBE", from);
  };
  peer.start(io);
  // Neither lo(7) nor lo(9) is the peer, yet the ACK's real source is returned with the label
  // "public".
  auto r = punch(lo(7), lo(9), false);
  ASSERT_TRUE(r.has_value()) << log.all();
  EXPECT_EQ(r->addr, peer.addr());
  EXPECT_EQ(r->label, "public");
}

TEST_F(PunchFixture, VerifyIgnoresProbesFromOtherSources) {
  // The chosen address stays silent; a stranger's PROBE must not confirm it.
  ScriptedPeer chosen(io), stranger(io);
  stranger.on_start = [&](ScriptedPeer& p) { p.send("DRVNE-PROBE", target.local_endpoint()); };
  chosen.start(io, 3s);
  stranger.start(io, 3s);
  bool ok = run_coro(io, verify_punched_path(target, chosen.addr(), log.sink()));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.has("dropped_other_src=1 last_dropped_from=Some(" + format_addr(stranger.addr()) + ")")) << log.all();
  EXPECT_TRUE(log.has("probes_recv=0 ")) << log.all();
  io.restart();
  io.poll();
  // Probes go out every 150 ms for 1.5 s (ten rounds when nothing stalls),
  // each with an ACK behind it.
  EXPECT_GE(chosen.count("DRVNE-PROBE"), 5);
  EXPECT_LE(chosen.count("DRVNE-PROBE"), 11);
  // Each probe round sends a PROBE and an ACK together, so the two counts stay equal.
  EXPECT_EQ(chosen.count("DRVNE-PROBE"), chosen.count("DRVNE-ACK"));
}

TEST_F(PunchFixture, VerifyAnswersAProbeThreeTimes) {
  ScriptedPeer peer(io);
  // The peer sends a single PROBE and answers nothing.
  peer.on_start = [&](ScriptedPeer& p) { p.send("DRVNE-PROBE", target.local_endpoint()); };
  peer.start(io, 3s);
  bool ok = run_coro(io, verify_punched_path(target, peer.addr(), log.sink()));
  EXPECT_TRUE(ok);
  // Let the datagrams land.
  auto until = SteadyClock::now() + 300ms;
  io.restart();
  while (SteadyClock::now() < until && peer.count("DRVNE-PROBE") < 4) io.run_for(20ms);
  EXPECT_EQ(peer.count("DRVNE-PROBE"), 4);  // one probe round, then three answers
}
