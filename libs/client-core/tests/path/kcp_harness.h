#pragma once
// Runs a "kcp-driver" on an EstablishedPath and moves sealed packets across it,
// so path tests can show that a path really carries a session.
#include <memory>

#include "drovane/core/native_path.h"
#include "drovane/transport/kcp_session.h"

namespace drovane::testing {

struct KcpEnd {
  std::shared_ptr<core::EstablishedPath> path;
  std::shared_ptr<transport::PacketQueue> outgoing = std::make_shared<transport::PacketQueue>();
  std::shared_ptr<transport::PacketQueue> incoming = std::make_shared<transport::PacketQueue>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> pending = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<transport::LastReceiveTime> last = std::make_shared<transport::LastReceiveTime>();
  std::thread thread;

  explicit KcpEnd(core::EstablishedPath p) : path(std::make_shared<core::EstablishedPath>(std::move(p))) {
    transport::KcpDriverInputs in;
    in.socket_fd = path->socket.fd();
    in.socket_owner = path;
    in.peer_addr = path->peer_addr;
    in.outgoing = outgoing;
    in.incoming = incoming;
    in.stop = stop;
    in.pending_bytes = pending;
    in.last_receive = last;
    auto t = transport::start_kcp_driver(std::move(in));
    if (t) thread = std::move(*t);
  }
  ~KcpEnd() {
    stop->store(true);
    incoming->close();
    if (thread.joinable()) thread.join();
  }

  bool send(std::span<const uint8_t> payload) {
    auto sealed = transport::seal_chunked(path->noise, payload);
    if (!sealed) return false;
    return transport::enqueue_counted({outgoing, pending}, std::move(*sealed)).has_value();
  }

  // Next opened message, or nothing after `limit`.
  std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds limit) {
    transport::Packet p;
    if (incoming->recv_for(limit, p) != base::RecvStatus::Ok) return std::nullopt;
    auto opened = transport::open_sealed(path->noise, p);
    if (!opened) return std::vector<uint8_t>{};  // an empty vector marks a packet that did not open
    return std::move(*opened);
  }
};

// Sends `count` numbered messages each way and checks that every one arrives,
// opens and comes in order. Gives an empty text on success, else what failed.
inline std::string exchange_numbered(KcpEnd& a, KcpEnd& b, int count, std::chrono::milliseconds limit) {
  auto msg = [](char side, int i) {
    std::string s = fmt::format("{}-{:05}-", side, i);
    s.append(size_t(100 + (i * 37) % 1200), char('a' + i % 26));
    return s;
  };
  for (int i = 0; i < count; ++i) {
    std::string ma = msg('A', i), mb = msg('B', i);
    if (!a.send(std::span(reinterpret_cast<const uint8_t*>(ma.data()), ma.size()))) return "A could not send";
    if (!b.send(std::span(reinterpret_cast<const uint8_t*>(mb.data()), mb.size()))) return "B could not send";
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto [from, to, side] : {std::tuple{&a, &b, 'A'}, std::tuple{&b, &a, 'B'}}) {
    for (int i = 0; i < count; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto got = to->recv(std::max(left, std::chrono::milliseconds(1)));
      if (!got) return fmt::format("message {} from {} did not arrive", i, side);
      std::string s(got->begin(), got->end());
      if (s != msg(side, i)) return fmt::format("message {} from {} wrong or unopened", i, side);
    }
  }
  return {};
}

}  // namespace drovane::testing
