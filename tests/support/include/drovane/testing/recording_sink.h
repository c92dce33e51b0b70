#pragma once
// A DataSink that keeps every message sent through it, for tests that check
// what a part of the session answers.
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "drovane/protocol/data_sink.h"

namespace drovane::testing {

struct SentMessage {
  std::uint8_t channel;
  std::vector<std::uint8_t> bytes;
  bool operator==(const SentMessage&) const = default;
};

class RecordingSink final : public protocol::DataSink {
 public:
  void send(protocol::ChannelId channel, std::span<const std::uint8_t> message) override {
    std::lock_guard lk(mu_);
    sent_.push_back({protocol::channel_byte(channel), std::vector<std::uint8_t>(message.begin(), message.end())});
  }
  std::vector<SentMessage> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SentMessage> sent_;
};

}  // namespace drovane::testing
