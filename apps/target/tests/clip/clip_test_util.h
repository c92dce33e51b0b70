#pragma once
// Two clipboard workers back to back: each one's data sink decodes what it
// sends and queues it for the other, as the receive paths of a session would.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clip/clipboard.h"
#include "drovane/base/channel.h"
#include "drovane/platform/fake/pasteboard.h"
#include "drovane/protocol/data_sink.h"
#include "drovane/testing/files.h"

namespace drovane::target::cliptest {

namespace fs = std::filesystem;
using protocol::ClipMsg;

// Waits for a condition with a generous deadline (the machine may be busy).
inline bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Records every message a worker sends and forwards it (unless dropped) to
// the peer's queue.
class TapSink final : public DataSink {
 public:
  std::shared_ptr<ClipQueue> peer;
  std::function<bool(const ClipMsg&)> drop_if;

  void send(protocol::ChannelId channel, std::span<const uint8_t> message) override {
    {
      // A held sink stands for a worker that is busy: it hangs in its next
      // message until released.
      std::unique_lock lk(mu_);
      held_cv_.wait(lk, [&] { return !held_; });
    }
    EXPECT_EQ(protocol::channel_byte(channel), protocol::kClipChannel);
    auto m = protocol::decode_clip_message(message);
    ASSERT_TRUE(m.has_value()) << "worker sent an undecodable message";
    std::function<bool(const ClipMsg&)> drop;
    {
      std::lock_guard lk(mu_);
      sent_.push_back(*m);
      drop = drop_if;
    }
    if (drop && drop(*m)) return;
    if (peer) peer->send(std::move(*m));
  }

  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    held_cv_.notify_all();
  }

  template <typename T>
  std::vector<T> sent_of() const {
    std::lock_guard lk(mu_);
    std::vector<T> out;
    for (const auto& m : sent_)
      if (auto* v = std::get_if<T>(&m)) out.push_back(*v);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable held_cv_;
  bool held_ = false;
  std::vector<ClipMsg> sent_;
};

// A private temporary folder removed at the end.
struct TempDir : drovane::testing::TempFolder {
  TempDir() : TempFolder("drovane-cliptest", fs::temp_directory_path()) {}
};

// One worker: its queue, its sink, its pasteboard, its clipboard folder.
struct Side {
  std::shared_ptr<ClipQueue> queue = std::make_shared<ClipQueue>();
  std::shared_ptr<TapSink> sink = std::make_shared<TapSink>();
  std::shared_ptr<RelayQuota> quota = std::make_shared<RelayQuota>(false);
  std::shared_ptr<platform::fake::FakePasteboard> fake = std::make_shared<platform::fake::FakePasteboard>();
  std::shared_ptr<platform::Pasteboard> pasteboard;  // fake unless a test sets another
  fs::path base;
  std::thread thread;

  void start() {
    std::shared_ptr<platform::Pasteboard> pb = pasteboard ? pasteboard : fake;
    PasteboardOpener open = [pb]() -> std::expected<std::shared_ptr<platform::Pasteboard>, std::string> { return pb; };
    thread = std::thread([this, open] { clipboard_sync_loop(queue, sink, quota, open, base); });
    // What is on the pasteboard when the worker notes the change count is
    // not sent; tests copy only after that.
    if (!pasteboard) {
      EXPECT_TRUE(wait_until([&] { return fake->change_count_reads() > 0; }));
    }
  }
  void stop() {
    sink->release();
    queue->close();
    if (thread.joinable()) thread.join();
  }
  ~Side() { stop(); }
};

inline void connect(Side& a, Side& b) {
  a.sink->peer = b.queue;
  b.sink->peer = a.queue;
}

}  // namespace drovane::target::cliptest
