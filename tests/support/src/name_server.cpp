#include "drovane/testing/name_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace drovane::testing {

using Clock = std::chrono::steady_clock;

TestNameServer::TestNameServer(std::map<std::string, std::chrono::milliseconds> names) : names_(std::move(names)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.53", &a.sin_addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("name server: bind 127.0.0.53:53: " + why);
  }
  thread_ = std::thread([this] { serve(); });
}

TestNameServer::~TestNameServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

bool TestNameServer::idle() {
  std::lock_guard lk(mu_);
  return due_.empty();
}

void TestNameServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 5);
    if (p.revents & POLLIN) {
      std::uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) take(std::vector<std::uint8_t>(buf, buf + n), from);
    }
    std::lock_guard lk(mu_);
    for (auto it = due_.begin(); it != due_.end();) {
      if (Clock::now() < it->at) {
        ++it;
        continue;
      }
      ::sendto(fd_, it->answer.data(), it->answer.size(), 0, reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
      it = due_.erase(it);
    }
  }
}

// One question (name, type, class) after the 12-byte header.
void TestNameServer::take(const std::vector<std::uint8_t>& q, const sockaddr_in& from) {
  if (q.size() < 12) return;
  ++queries_;
  std::size_t p = 12;
  std::string name;
  while (p < q.size() && q[p] != 0) {
    const std::size_t len = q[p];
    if (p + 1 + len > q.size()) return;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[p + 1 + i]));
    p += 1 + len;
  }
  if (p + 5 > q.size()) return;
  const auto known = names_.find(name);
  const auto delay = known == names_.end() ? std::chrono::milliseconds{0} : known->second;
  if (delay == kNever) return;
  const std::size_t question_end = p + 5;
  const std::uint16_t type = static_cast<std::uint16_t>(q[p + 1] << 8 | q[p + 2]);
  std::vector<std::uint8_t> a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(question_end));
  a[2] = 0x81;  // a response, recursion desired and available
  a[3] = 0x80;
  a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;  // no answers yet, no other records
  if (known == names_.end()) {
    a[3] |= 3;  // no such name
  } else if (type == 1) {
    a[7] = 1;
    const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    a.insert(a.end(), std::begin(record), std::end(record));
  }
  std::lock_guard lk(mu_);
  due_.push_back(Due{Clock::now() + delay, std::move(a), from});
}

}  // namespace drovane::testing
