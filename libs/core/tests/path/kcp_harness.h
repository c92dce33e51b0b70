#pragma once
// Opens the native road on an EstablishedPath and moves sealed packets across
// it, so path tests can show that a path really carries a session.
#include <memory>

#include "drovane/core/native_path.h"
#include "drovane/core/native_road.h"

namespace drovane::testing {

struct KcpEnd {
  std::shared_ptr<transport::SecureStream> stream;

  explicit KcpEnd(core::EstablishedPath p) {
    auto s = core::open_native_road(std::make_shared<core::EstablishedPath>(std::move(p)));
    if (s) stream = std::move(*s);
  }

  bool send(std::span<const uint8_t> payload) { return stream && stream->send(payload); }

  // Next opened message, or nothing after `limit`.
  std::optional<std::vector<uint8_t>> recv(std::chrono::milliseconds limit) {
    if (!stream) return std::nullopt;
    std::vector<uint8_t> message;
    switch (stream->receive(std::chrono::steady_clock::now() + limit, message)) {
      case transport::ReceiveStatus::Message:
        return message;
      case transport::ReceiveStatus::Unopened:
        return std::vector<uint8_t>{};  // an empty vector marks a packet that did not open
      default:
        return std::nullopt;
    }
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
