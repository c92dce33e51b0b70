// File service throughput over the native road on loopback: two kcp-driver
// threads, Noise-sealed packets, the target's NativeDataSink and the file
// service thread on one side, an agent loop on the other that acknowledges
// every chunk. Reported beside the raw sealed stream of 16 KiB messages over
// the same pair of drivers (the ceiling the file service's window and
// 40 ms rounds leave room under).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "drovane/filexfer/transfer.h"
#include "drovane/protocol/codec.h"
#include "drovane/protocol/file_msg.h"
#include "drovane/testing/files.h"
#include "drovane/transport/kcp_session.h"
#include "drovane/transport/noise.h"
#include "files/file_service.h"
#include "session/native.h"

using namespace drovane;
using namespace drovane::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t kFileSize = 32u << 20;

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& b : v) b = static_cast<uint8_t>(r());
  return v;
}

std::pair<std::shared_ptr<NoiseChannel>, std::shared_ptr<NoiseChannel>> make_keys() {
  std::array<uint8_t, 32> psk{};
  auto i = build_noise_initiator(psk);
  auto r = build_noise_responder(psk);
  auto m1 = noise_write_handshake(*i);
  (void)noise_read_handshake(*r, *m1);
  auto m2 = noise_write_handshake(*r);
  (void)noise_read_handshake(*i, *m2);
  return {std::make_shared<NoiseChannel>(std::move(*noise_into_transport(std::move(*r)))),
          std::make_shared<NoiseChannel>(std::move(*noise_into_transport(std::move(*i))))};
}

struct Side {
  int fd = -1;
  boost::asio::ip::udp::endpoint addr;
  std::shared_ptr<PacketQueue> out = std::make_shared<PacketQueue>();
  std::shared_ptr<PacketQueue> in = std::make_shared<PacketQueue>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> pending = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<LastReceiveTime> last = std::make_shared<LastReceiveTime>();
  std::thread t;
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
    (void)set_socket_recv_timeout(fd, 1ms);
  }
  void start(boost::asio::ip::udp::endpoint peer) {
    t = std::move(*start_kcp_driver({fd, nullptr, peer, out, in, stop, pending, last, nullptr, {}}));
  }
  ~Side() {
    stop->store(true);
    if (t.joinable()) t.join();
    ::close(fd);
  }
};

// Target and agent joined over loopback, with the file service running on the
// target's side behind its native data sink.
struct Road {
  Side target, agent;
  std::shared_ptr<NoiseChannel> target_noise, agent_noise;
  target::FileServiceHandle handle;
  std::thread service, target_rx;
  std::atomic<bool> done{false};

  Road() {
    std::tie(target_noise, agent_noise) = make_keys();
    target.start(agent.addr);
    agent.start(target.addr);
    auto sink = std::make_shared<target::NativeDataSink>(target_noise, CountedQueue{target.out, target.pending});
    auto q = target::make_file_service_queues();
    handle = q.handle;
    service = std::thread([requests = q.requests, acks = q.acks, sink] {
      target::file_service_loop(requests, acks, sink, std::make_shared<target::RelayQuota>(false));
    });
    // The target's receive path, reduced to the file channel.
    target_rx = std::thread([this] {
      while (!done) {
        Packet p;
        if (target.in->recv_for(50ms, p) != base::RecvStatus::Ok) continue;
        auto m = open_sealed(*target_noise, p);
        if (m && m->size() > 1 && (*m)[0] == protocol::kFileChannel)
          target::decode_file_request(handle, std::span(*m).subspan(1));
      }
    });
  }
  ~Road() {
    done = true;
    target_rx.join();
    handle = {};
    service.join();
  }

  void send(const protocol::FileMessage& m) {
    auto framed = protocol::frame_tagged_payload(protocol::kFileChannel, protocol::encode_file_message(m));
    while (agent.pending->load() > 4u * 1024 * 1024) std::this_thread::sleep_for(200us);
    (void)enqueue_counted({agent.out, agent.pending}, *seal_chunked(*agent_noise, framed));
  }
  std::optional<protocol::FileMessage> next(std::chrono::milliseconds wait = 60s) {
    Packet p;
    if (agent.in->recv_for(wait, p) != base::RecvStatus::Ok) return std::nullopt;
    auto m = open_sealed(*agent_noise, p);
    if (!m || m->size() < 2) return std::nullopt;
    return protocol::decode_file_message(std::span(*m).subspan(1));
  }
};

struct TempFolder {
  drovane::testing::TempFolder folder{"drovane-bench"};
  const fs::path& dir = folder.path();
};

void BM_RawSealedStream16K(benchmark::State& state) {
  Road road;
  const auto payload = pattern(16384, 3);
  const size_t per_iter = kFileSize / payload.size();
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::thread sender([&] {
      for (size_t i = 0; i < per_iter; ++i) {
        while (road.target.pending->load() > 4u * 1024 * 1024) std::this_thread::sleep_for(200us);
        (void)enqueue_counted({road.target.out, road.target.pending}, *seal_chunked(*road.target_noise, payload));
      }
    });
    for (size_t i = 0; i < per_iter; ++i) {
      Packet p;
      if (road.agent.in->recv_for(60s, p) != base::RecvStatus::Ok) {
        state.SkipWithError("stream stalled");
        break;
      }
      auto m = open_sealed(*road.agent_noise, p);
      bytes += m ? m->size() : 0;
    }
    sender.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RawSealedStream16K)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_FileDownload(benchmark::State& state) {
  TempFolder t;
  const auto content = pattern(kFileSize, 5);
  std::ofstream(t.dir / "f", std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  Road road;
  uint32_t id = 1;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    road.send({id, protocol::file::Download{(t.dir / "f").string()}});
    bool finished = false;
    while (auto m = road.next()) {
      if (auto* c = std::get_if<protocol::file::Chunk>(&m->body)) {
        road.send({id, protocol::file::ChunkAck{c->index}});
        bytes += c->data.size();
      } else if (std::holds_alternative<protocol::file::TransferEnd>(m->body)) {
        finished = true;
        break;
      }
    }
    if (!finished) state.SkipWithError("download did not finish");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    ++id;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FileDownload)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_FileUpload(benchmark::State& state) {
  TempFolder t;
  const auto content = pattern(kFileSize, 6);
  Road road;
  uint32_t id = 1;
  size_t bytes = 0;
  const uint32_t count = kFileSize / target::kFileChunkSize;
  for (auto _ : state) {
    auto t0 = Clock::now();
    road.send({id, protocol::file::UploadBegin{(t.dir / "u").string(), content.size()}});
    // The agent keeps the same window as the service's downloads.
    auto sender = filexfer::new_transfer_state(id, nullptr, count);
    for (uint32_t i = count; i-- > 0;) {
      auto from = content.begin() + size_t(i) * target::kFileChunkSize;
      sender.prepared_chunks.push_back({i, std::vector<uint8_t>(from, from + target::kFileChunkSize)});
    }
    sender.window = target::kDownloadWindow;
    sender.resend_after = 1000000;  // nothing is lost on this road
    bool failed = false;
    while (!sender.is_complete() && !failed) {
      for (auto& c : sender.fill_window(0)) road.send({id, protocol::file::Chunk{c.index, std::move(c.data)}});
      auto m = road.next();
      if (!m) {
        failed = true;
      } else if (auto* a = std::get_if<protocol::file::ChunkAck>(&m->body)) {
        sender.acknowledge(a->index);
      }
    }
    road.send({id, protocol::file::TransferEnd{}});
    auto end = road.next();
    if (failed || !end || !std::holds_alternative<protocol::file::Done>(end->body))
      state.SkipWithError("upload did not finish");
    bytes += content.size();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    ++id;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FileUpload)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
