// File service throughput over the native road on loopback: two secure
// streams, Noise-sealed packets, the target's NativeDataSink and the file
// service thread on one side, an agent loop on the other that acknowledges
// every chunk. Reported beside the raw sealed stream of 16 KiB messages over
// the same pair of drivers (the ceiling the file service's window and
// 40 ms rounds leave room under).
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

#include <benchmark/benchmark.h>

#include "drovane/filexfer/transfer.h"
#include "drovane/protocol/codec.h"
#include "drovane/protocol/file_msg.h"
#include "drovane/testing/bytes.h"
#include "drovane/testing/files.h"
#include "drovane/transport/noise.h"
#include "drovane/transport/secure_stream.h"
#include "files/file_service.h"
#include "native/native_data_sink.h"
#include "native/native_receive.h"

using drovane::testing::pattern;
using namespace drovane;
using namespace drovane::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Each iteration moves 32 MiB; the raw stream sends it as 32 MiB / 16384 = 2048 messages.
constexpr size_t kFileSize = 32u << 20;

// Runs the two-message Noise handshake in memory: the initiator writes, the responder reads, the
// responder answers and the initiator reads. Both ends then turn into transport channels. The pair
// is returned responder first; Road gives that one to the target and the initiator's to the agent.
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

// One UDP socket on loopback, bound to a port the kernel picks and read back with getsockname, so
// the other Side can address it. The 4 MiB buffers hold the bursts the senders allow before they
// wait.
struct Side {
  int fd = -1;
  boost::asio::ip::udp::endpoint addr;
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
  // The session's pace (1 ms).
  void start(boost::asio::ip::udp::endpoint peer, std::shared_ptr<NoiseChannel> noise) {
    // The peer's address must already be known, so both Sides are built before either starts.
    stream = std::move(*SecureStream::start(fd, peer, std::move(noise)));
  }
  // The stream is closed before the socket it runs on.
  ~Side() {
    if (stream) stream->close();
    ::close(fd);
  }
};

// Target and agent joined over loopback, with the file service running on the
// target's side behind its native data sink.
struct Road {
  // Member order sets destruction order: the threads are joined in ~Road's body before handle, the
  // channels and then both Sides are destroyed, so the streams outlive every thread that uses
  // them.
  Side target, agent;
  std::shared_ptr<NoiseChannel> target_noise, agent_noise;
  target::FileServiceHandle handle;
  std::thread service, target_rx;
  std::atomic<bool> done{false};

  Road() {
    std::tie(target_noise, agent_noise) = make_keys();
    target.start(agent.addr, target_noise);
    agent.start(target.addr, agent_noise);
    auto sink = std::make_shared<target::NativeDataSink>(target.stream);
    auto q = target::make_file_service_queues();
    handle = q.handle;
    // The service thread holds its own copies of the queues and the sink, so it does not depend on
    // Road's members.
    service = std::thread([requests = q.requests, acks = q.acks, sink] {
      target::file_service_loop(requests, acks, sink, std::make_shared<target::RelayQuota>(false));
    });
    // The target's receive path, reduced to the file channel.
    target_rx = std::thread([this] {
      while (!done) {
        std::vector<uint8_t> m;
        if (target.stream->receive(Clock::now() + 50ms, m) != ReceiveStatus::Message) continue;
        if (m.size() > 1 && m[0] == protocol::kFileChannel)
          target::decode_file_request(handle, std::span(m).subspan(1));
      }
    });
  }
  // The receive thread is joined first because it feeds requests into handle; only then is the
  // handle cleared and the service thread awaited.
  ~Road() {
    done = true;
    target_rx.join();
    handle = {};
    service.join();
  }

  // Back-pressure: waits in 200 µs steps while more than 4 MiB sits queued on the agent's stream,
  // which keeps that queue bounded.
  void send(const protocol::FileMessage& m) {
    while (agent.stream->queued_bytes() > 4u * 1024 * 1024) std::this_thread::sleep_for(200us);
    (void)agent.stream->send(protocol::kFileChannel, protocol::encode_file_message(m));
  }
  // Gives nullopt on timeout, on close, or for a message too short to carry a body. The leading
  // channel byte is stripped without being checked.
  std::optional<protocol::FileMessage> next(std::chrono::milliseconds wait = 60s) {
    std::vector<uint8_t> m;
    if (agent.stream->receive(Clock::now() + wait, m) != ReceiveStatus::Message || m.size() < 2) return std::nullopt;
    return protocol::decode_file_message(std::span(m).subspan(1));
  }
};

// folder is declared before dir, so dir binds to a path that already exists.
struct TempFolder {
  drovane::testing::TempFolder folder{"drovane-bench"};
  const fs::path& dir = folder.path();
};

// The ceiling for the file service: a sender thread pushes 2048 sealed 16 KiB messages from the
// target under the same 4 MiB limit, while this thread receives them on the agent. Iteration time
// is measured on the wall clock.
void BM_RawSealedStream16K(benchmark::State& state) {
  Road road;
  const auto payload = pattern(16384, 3);
  const size_t per_iter = kFileSize / payload.size();
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::thread sender([&] {
      for (size_t i = 0; i < per_iter; ++i) {
        while (road.target.stream->queued_bytes() > 4u * 1024 * 1024) std::this_thread::sleep_for(200us);
        (void)road.target.stream->send(payload);
      }
    });
    for (size_t i = 0; i < per_iter; ++i) {
      std::vector<uint8_t> m;
      const auto got = road.agent.stream->receive(Clock::now() + 60s, m);
      if (got == ReceiveStatus::Timeout || got == ReceiveStatus::Closed) {
        // After a stall the loop stops early but still joins the sender.
        state.SkipWithError("stream stalled");
        break;
      }
      bytes += got == ReceiveStatus::Message ? m.size() : 0;
    }
    sender.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RawSealedStream16K)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// The agent requests the file and acknowledges each chunk by index until TransferEnd arrives.
// Sixty seconds of silence ends the loop unfinished. bytes counts only chunk payloads, and each
// iteration uses a new transfer id.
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
  // The chunk count comes from integer division of the file size by the service's chunk size.
  const uint32_t count = kFileSize / target::kFileChunkSize;
  for (auto _ : state) {
    auto t0 = Clock::now();
    road.send({id, protocol::file::UploadBegin{(t.dir / "u").string(), content.size()}});
    // The agent keeps the same window as the service's downloads.
    auto sender = filexfer::new_transfer_state(id, nullptr, count);
    // Chunks are prepared from the last index down to index 0.
    for (uint32_t i = count; i-- > 0;) {
      auto from = content.begin() + size_t(i) * target::kFileChunkSize;
      sender.prepared_chunks.push_back({i, std::vector<uint8_t>(from, from + target::kFileChunkSize)});
    }
    sender.window = target::kDownloadWindow;
    sender.resend_after = 1000000;  // nothing is lost on this road
    bool failed = false;
    // Each round fills the window, sends what it yields, then waits for one message. Only ChunkAck
    // moves the window; other messages are ignored.
    while (!sender.is_complete() && !failed) {
      for (auto& c : sender.fill_window(0)) road.send({id, protocol::file::Chunk{c.index, std::move(c.data)}});
      auto m = road.next();
      if (!m) {
        failed = true;
      } else if (auto* a = std::get_if<protocol::file::ChunkAck>(&m->body)) {
        sender.acknowledge(a->index);
      }
    }
    // Once every chunk is acknowledged, the upload closes with TransferEnd, and the service must
    // answer with Done.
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
