#pragma once
// A name server of the test's own, for programs that run under
// tests/tools/with-name-server 127.0.0.53 (and so in a network namespace of
// their own): DNS over UDP on 127.0.0.53:53 that knows a few names, each
// answered (A: 127.0.0.1; AAAA: none) after a delay of its own, or never;
// other names do not exist.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace drovane::testing {

class TestNameServer {
 public:
  // A delay that never ends: the query is taken and left unanswered.
  static constexpr std::chrono::milliseconds kNever = std::chrono::milliseconds::max();

  // Names in lower case, without the final dot.
  explicit TestNameServer(std::map<std::string, std::chrono::milliseconds> names);
  ~TestNameServer();
  TestNameServer(const TestNameServer&) = delete;
  TestNameServer& operator=(const TestNameServer&) = delete;

  // True once every query that is to be answered has been.
  bool idle();
  // Queries received so far, of any name.
  std::size_t queries() const { return queries_; }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> answer;
    sockaddr_in to{};
  };

  void serve();
  void take(const std::vector<std::uint8_t>& query, const sockaddr_in& from);

  std::map<std::string, std::chrono::milliseconds> names_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> queries_{0};
  std::mutex mu_;
  std::vector<Due> due_;
  std::thread thread_;
};

}  // namespace drovane::testing
