// The secure stream of the native road:
//  - seal plus open of 60 000-byte chunks beside plain ChaCha20-Poly1305
//    from libcrypto on the same data (goal: at least 70 % of raw);
//  - stream throughput of two secure streams (kcp-driver threads) over loopback through the
//    lossy proxy at 0 %, 5 % and 20 % loss, beside the window bound
//    (send window × segment payload per round trip).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "drovane/testing/bytes.h"
#include "drovane/testpeers/lossy_proxy.h"
#include "drovane/transport/noise.h"
#include "drovane/transport/secure_stream.h"

using drovane::testing::pattern;
using namespace drovane::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 60000;

struct Keys {
  NoiseChannel a, b;
};

Keys make_keys() {
  std::array<uint8_t, 32> psk{};
  auto i = build_noise_initiator(psk);
  auto r = build_noise_responder(psk);
  auto m1 = noise_write_handshake(*i);
  (void)noise_read_handshake(*r, *m1);
  auto m2 = noise_write_handshake(*r);
  (void)noise_read_handshake(*i, *m2);
  return {std::move(*noise_into_transport(std::move(*i))), std::move(*noise_into_transport(std::move(*r)))};
}

// One encrypt and one decrypt of `data` with plain libcrypto calls, a fresh
// nonce each time, as any caller of the AEAD would make them.
bool raw_round(EVP_CIPHER_CTX* ctx, const uint8_t* key, uint64_t n, const std::vector<uint8_t>& data,
               std::vector<uint8_t>& ct, std::vector<uint8_t>& pt) {
  uint8_t iv[12] = {};
  std::memcpy(iv + 4, &n, 8);
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, ct.data(), &len, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + data.size());
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, iv);
  EVP_DecryptUpdate(ctx, pt.data(), &len, ct.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, ct.data() + data.size());
  return EVP_DecryptFinal_ex(ctx, pt.data() + len, &len) == 1;
}

void BM_RawChaChaPoly(benchmark::State& state) {
  auto data = pattern(kChunk, 1);
  std::vector<uint8_t> ct(kChunk + 16), pt(kChunk);
  uint8_t key[32] = {1};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint64_t n = 0;
  for (auto _ : state) {
    bool ok = raw_round(ctx, key, n++, data, ct, pt);
    benchmark::DoNotOptimize(ok);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_RawChaChaPoly);

void BM_SealOpen(benchmark::State& state) {
  auto keys = make_keys();
  auto data = pattern(kChunk, 1);
  // The raw figure measured in the same run, for the percentage.
  double raw_bps = 0;
  {
    std::vector<uint8_t> ct(kChunk + 16), pt(kChunk);
    uint8_t key[32] = {1};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint64_t n = 0, rounds = 0;
    auto t0 = Clock::now();
    while (Clock::now() - t0 < 300ms) {
      raw_round(ctx, key, n++, data, ct, pt);
      ++rounds;
    }
    raw_bps = double(rounds * kChunk) / std::chrono::duration<double>(Clock::now() - t0).count();
    EVP_CIPHER_CTX_free(ctx);
  }
  auto t0 = Clock::now();
  for (auto _ : state) {
    auto sealed = seal_chunked(keys.a, data);
    auto opened = open_sealed(keys.b, *sealed);
    if (!opened || opened->size() != kChunk) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  const double own_bps = double(state.iterations() * kChunk) / std::chrono::duration<double>(Clock::now() - t0).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  state.counters["raw_MBps"] = raw_bps / 1e6;
  state.counters["pct_of_raw"] = 100.0 * own_bps / raw_bps;
}
BENCHMARK(BM_SealOpen);

// ------------------------------------------------------------ stream

struct Side {
  int fd = -1;
  boost::asio::ip::udp::endpoint addr;
  std::shared_ptr<KcpDriverStats> stats = std::make_shared<KcpDriverStats>();
  std::shared_ptr<SecureStream> stream;
  Side() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    addr = {boost::asio::ip::address_v4::loopback(), ntohs(a.sin_port)};
  }
  // At the session's pace (1 ms).
  void start(boost::asio::ip::udp::endpoint peer, NoiseChannel&& noise) {
    SecureStreamOptions options;
    options.stats = stats;
    stream =
        std::move(*SecureStream::start(fd, peer, std::make_shared<NoiseChannel>(std::move(noise)), std::move(options)));
  }
  ~Side() {
    if (stream) stream->close();
    ::close(fd);
  }
};

void BM_StreamOverLossyLoopback(benchmark::State& state) {
  const double loss = state.range(0) / 100.0;
  Side a, b;
  drovane::testpeers::LossyProxyConfig cfg;
  cfg.seed = 7;
  cfg.drop = loss;
  auto proxy = drovane::testpeers::LossyUdpProxy::start(b.addr, cfg);
  if (!proxy) {
    state.SkipWithError("proxy");
    return;
  }
  auto keys = make_keys();
  a.start((*proxy)->client_side_addr(), std::move(keys.a));
  b.start((*proxy)->server_side_addr(), std::move(keys.b));
  const auto payload = pattern(64 * 1024, 3);
  const size_t per_iter = 256;  // packets of 64 KiB: 16 MiB

  size_t bytes = 0;
  uint64_t srtt_sum = 0, srtt_n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::thread sender([&] {
      for (size_t i = 0; i < per_iter; ++i) {
        while (a.stream->queued_bytes() > 4u * 1024 * 1024) std::this_thread::sleep_for(200us);
        (void)a.stream->send(payload);
      }
    });
    for (size_t i = 0; i < per_iter; ++i) {
      std::vector<uint8_t> m;
      const auto got = b.stream->receive(Clock::now() + 60s, m);
      if (got == ReceiveStatus::Timeout || got == ReceiveStatus::Closed) {
        state.SkipWithError("stream stalled");
        break;
      }
      if (got != ReceiveStatus::Message) state.SkipWithError("open failed");
      bytes += got == ReceiveStatus::Message ? m.size() : 0;
      // The sender's smoothed round trip while the stream is busy.
      if (uint32_t s = a.stats->srtt_ms.load()) {
        srtt_sum += s;
        ++srtt_n;
      }
    }
    sender.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // KCP keeps its round trip in whole milliseconds; loopback is below 1 ms
  // of wire time, so the figure is mostly the drivers' own pace.
  const double rtt = srtt_n ? std::max(1.0, double(srtt_sum) / double(srtt_n)) / 1e3 : 0.0;
  state.counters["srtt_ms"] = rtt * 1e3;
  state.counters["retransmits"] = double(a.stats->retransmits.load() + a.stats->fast_retransmits.load());
  // At most one send window of full segments can be in flight per round trip.
  state.counters["window_bound_MBps"] = rtt > 0 ? (kKcpSendWindow * (kKcpMtu - kKcpHeaderLen)) / rtt / 1e6 : 0;
  state.counters["loss_pct"] = state.range(0);
}
BENCHMARK(BM_StreamOverLossyLoopback)
    ->Arg(0)
    ->Arg(5)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
