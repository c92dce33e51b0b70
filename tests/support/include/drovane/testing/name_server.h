#pragma once
// A name server of the test's own, for programs that run under
// tests/tools/with-name-server 127.0.0.53 (and so in a network namespace of
// their own): DNS over UDP on 127.0.0.53:53 that knows a few names, each
// answered (A: 127.0.0.1; AAAA: none) after a delay of its own, or never;
// other names do not exist. Beside it, a name server that never answers and
// the resolver configuration of the test's own that puts one before the other.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace drovane::testing {

class TestNameServer {
 public:
  // A delay that never ends: the query is taken and left unanswered.
  static constexpr std::chrono::milliseconds kNever = std::chrono::milliseconds::max();

  // Names in lower case, without the final dot. The AAAA questions of the
  // names in `without_aaaa` are taken and never answered (a server or a
  // firewall that drops them); their A questions are answered as above.
  explicit TestNameServer(std::map<std::string, std::chrono::milliseconds> names,
                          std::set<std::string> without_aaaa = {});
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
  std::set<std::string> without_aaaa_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> queries_{0};
  std::mutex mu_;
  std::vector<Due> due_;
  std::thread thread_;
};

// A name server that takes every query and never answers, as a stale entry
// of a VPN or a DHCP lease does: on UDP the queries wait unread (a closed
// port would answer at once with ICMP), on TCP the connections are taken and
// never read from. The resolver then waits out its time-out on it before it
// asks the next server.
class SilentNameServer {
 public:
  static constexpr const char* kAddress = "127.0.0.54";

  explicit SilentNameServer(const std::string& address = kAddress);
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // UDP queries received so far.
  std::size_t queries();

 private:
  int udp_ = -1;
  int tcp_ = -1;
  std::size_t queries_ = 0;
};

// The resolver configuration of this process and of the programs it starts,
// while the object lives: `text` bound over /etc/resolv.conf. Only in a mount
// namespace of the test's own (tests/tools/with-name-server or in-app-root);
// throws anywhere else, so the machine's own file is never touched.
class ResolverConf {
 public:
  explicit ResolverConf(const std::string& text);
  ~ResolverConf();
  ResolverConf(const ResolverConf&) = delete;
  ResolverConf& operator=(const ResolverConf&) = delete;

  // The silent server first, then the test's name server, each asked for
  // `timeout_s` seconds, every server `attempts` times: a name the test's
  // server answers comes after the silent one's time-out.
  static std::string silent_first(int timeout_s, int attempts);

 private:
  std::filesystem::path file_;
};

}  // namespace drovane::testing
