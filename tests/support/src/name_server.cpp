#include "drovane/testing/name_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "drovane/testing/files.h"

namespace drovane::testing {

using Clock = std::chrono::steady_clock;

TestNameServer::TestNameServer(std::map<std::string, std::chrono::milliseconds> names,
                               std::set<std::string> without_aaaa)
    : names_(std::move(names)), without_aaaa_(std::move(without_aaaa)) {
  // Bound before the serving thread starts, so serve() never polls a socket that failed to bind.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.53", &a.sin_addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    // The socket is closed before the throw because no destructor runs for a half-built object.
    throw std::runtime_error("name server: bind 127.0.0.53:53: " + why);
  }
  // Started last: serve() reads fd_, names_ and without_aaaa_, which must be set by now.
  thread_ = std::thread([this] { serve(); });
}

TestNameServer::~TestNameServer() {
  // serve() polls with a 5 ms time-out, so it sees stop_ within about one poll and join() returns
  // promptly.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

// True when no answer is waiting to be sent. A query still being parsed by take() is not yet in
// due_.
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
    // Due answers go out in arrival order; erase() returns the next element, so the loop keeps
    // going after a removal.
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
  // Any message of at least 12 bytes counts as a query, even if its question turns out malformed
  // below.
  if (q.size() < 12) return;
  ++queries_;
  std::size_t p = 12;
  std::string name;
  // Labels are length-prefixed and joined with dots in lower case. Example: bytes 3 'W' 'w' 'w' 0
  // give "www", and `p` stops on the zero byte.
  while (p < q.size() && q[p] != 0) {
    const std::size_t len = q[p];
    if (p + 1 + len > q.size()) return;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[p + 1 + i]));
    p += 1 + len;
  }
  // The zero byte plus a 2-byte type and a 2-byte class must fit.
  if (p + 5 > q.size()) return;
  const auto known = names_.find(name);
  const auto delay = known == names_.end() ? std::chrono::milliseconds{0} : known->second;
  // A name mapped to kNever is counted but never answered, so the client times out.
  if (delay == kNever) return;
  const std::size_t question_end = p + 5;
  const std::uint16_t type = static_cast<std::uint16_t>(q[p + 1] << 8 | q[p + 2]);
  // AAAA questions (type 28) for names in without_aaaa_ get no reply at all, unlike other
  // unanswerable types.
  if (type == 28 && without_aaaa_.contains(name)) return;
  // The answer copies only the header and the question; anything after the question is dropped.
  // That is why the record counts are zeroed next.
  std::vector<std::uint8_t> a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(question_end));
  a[2] = 0x81;  // a response, recursion desired and available
  a[3] = 0x80;
  a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;  // no answers yet, no other records
  // An unknown name is answered at once with an error. A known name of a type other than 1 (A)
  // gets an empty answer without an error.
  if (known == names_.end()) {
    a[3] |= 3;  // no such name
  } else if (type == 1) {
    // One answer record is appended after the copied question, and the answer count is set to
    // match it.
    a[7] = 1;
    const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    a.insert(a.end(), std::begin(record), std::end(record));
  }
  std::lock_guard lk(mu_);
  // Queued under the lock that serve() also takes while sending.
  due_.push_back(Due{Clock::now() + delay, std::move(a), from});
}

}  // namespace drovane::testing

namespace drovane::testing {

namespace {

// Binds port 53 on `address` for UDP, or for TCP and then listens. It throws with the reason on
// failure, closing the socket first.
int bound_socket(int type, const std::string& address) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  const bool parsed = inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1;
  if (fd < 0 || !parsed || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    const std::string why = parsed ? std::strerror(errno) : "not an IPv4 address";
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("silent name server: " + address + ":53: " + why);
  }
  return fd;
}

// True only inside a mount namespace one of the test wrappers made, by the
// marks they leave in it (the machine's own never has them): with-name-server
// binds /etc/resolv.conf from a tmpfs named "drovane-names", in-app-root
// makes the root a tmpfs named "drovane-app-root".
bool in_a_mount_namespace_of_its_own() {
  // Each line is scanned for its mount point and its source, which comes after the "-" separator.
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // ID PARENT MAJ:MIN ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount_point, word;
    fields >> id >> parent >> dev >> root >> mount_point;
    // Skips the variable number of optional fields up to the "-" separator.
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    if ((mount_point == "/etc/resolv.conf" && source == "drovane-names") ||
        (mount_point == "/" && source == "drovane-app-root"))
      return true;
  }
  return false;
}

}  // namespace

// Holds both sockets and never answers on either.
SilentNameServer::SilentNameServer(const std::string& address) {
  udp_ = bound_socket(SOCK_DGRAM, address);
  try {
    tcp_ = bound_socket(SOCK_STREAM, address);
  } catch (...) {
    ::close(udp_);
    // The UDP socket is closed before rethrowing, since the destructor will not run.
    throw;
  }
}

SilentNameServer::~SilentNameServer() {
  // Closing the listener resets the connections still waiting in it: a
  // resolver that waits on one of them without a time-out of its own ends.
  ::close(tcp_);
  ::close(udp_);
}

// Drains waiting datagrams without blocking and adds each to a running total. recv() fails once
// the queue is empty, which ends the loop. TCP connections are not counted.
std::size_t SilentNameServer::queries() {
  std::uint8_t buf[512];
  while (::recv(udp_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++queries_;
  return queries_;
}

ResolverConf::ResolverConf(const std::string& text) {
  // Refuses to run outside a wrapper's namespace, so the machine's own /etc/resolv.conf is never
  // covered.
  if (!in_a_mount_namespace_of_its_own())
    throw std::runtime_error("ResolverConf: not in a mount namespace of the test's own");
  const auto folder = make_temp_folder("drovane-resolv");
  file_ = folder / "resolv.conf";
  write_text(file_, text);
  if (::mount(file_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(std::string("ResolverConf: bind over /etc/resolv.conf: ") + std::strerror(errno));
}

// A lazy detach, so the unmount succeeds even while a resolver still has the file open.
ResolverConf::~ResolverConf() { ::umount2("/etc/resolv.conf", MNT_DETACH); }

std::string ResolverConf::silent_first(int timeout_s, int attempts) {
  return "nameserver " + std::string(SilentNameServer::kAddress) +
         "\nnameserver 127.0.0.53\noptions timeout:" + std::to_string(timeout_s) +
         " attempts:" + std::to_string(attempts) + "\n";
}

}  // namespace drovane::testing
