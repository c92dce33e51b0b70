// Helper programs run to their end, pipes and sockets no started program
// inherits, descriptors a detached child keeps, the machine's name and the
// main thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/base/process.h"
#include "drovane/base/socket.h"
#include "drovane/base/text.h"
#include "drovane/base/thread.h"

using namespace drovane::base;

namespace {

bool closed_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace

TEST(RunCaptured, KeepsBothOutputsAndTheEnd) {
  const struct {
    const char* name;
    std::string script;
    std::size_t limit;
    std::string out, err;
    int exit_code;
  } cases[] = {
      {"both outputs", "echo out; echo err >&2", 1 << 20, "out\n", "err\n", 0},
      {"exit code", "printf x; exit 3", 1 << 20, "x", "", 3},
      // Standard input is empty: cat ends at once instead of waiting.
      {"empty input", "cat; echo done", 1 << 20, "done\n", "", 0},
      // Far more than a pipe holds: the rest is read and dropped, so the
      // program is never stuck on a full pipe.
      {"output beyond the limit", "head -c 1000000 /dev/zero | tr '\\0' a; echo tail >&2", 10, std::string(10, 'a'),
       "tail\n", 0},
      {"nothing printed", "true", 1 << 20, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_captured("/bin/sh", {"sh", "-c", c.script}, c.limit);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
    ASSERT_TRUE(WIFEXITED(run->status));
    EXPECT_EQ(WEXITSTATUS(run->status), c.exit_code);
    EXPECT_EQ(run->exited_zero(), c.exit_code == 0);
  }
}

TEST(RunCaptured, ProgramThatCannotStartIsAnError) {
  const struct {
    const char* name;
    std::string program;
    std::errc want;
  } cases[] = {
      {"missing program", "/nonexistent/drovane-helper", std::errc::no_such_file_or_directory},
      {"not an absolute path", "sh", std::errc::invalid_argument},
      {"empty path", "", std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_captured(c.program, {c.program});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), std::make_error_code(c.want));
  }
}

TEST(Descriptors, PipeEndsAreClosedOnExecAndCarryData) {
  auto p = open_pipe();
  ASSERT_TRUE(p) << p.error().message();
  const auto [r, w] = *p;
  EXPECT_TRUE(closed_on_exec(r));
  EXPECT_TRUE(closed_on_exec(w));
  ASSERT_EQ(::write(w, "ab", 2), 2);
  char buf[2] = {};
  ASSERT_EQ(::read(r, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  ::close(w);
  EXPECT_EQ(::read(r, buf, 1), 0);  // the end of the pipe once the writer is gone
  ::close(r);
}

TEST(Descriptors, DatagramSocketIsClosedOnExec) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    const int fd = open_datagram_socket(family);
    if (fd < 0 && errno == EAFNOSUPPORT) continue;  // no IPv6 in this kernel
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(closed_on_exec(fd));
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    int domain = 0;
    len = sizeof domain;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
    EXPECT_EQ(domain, family);
    ::close(fd);
  }
}

// A forked child opens descriptors above the standard three, keeps some and
// reports through its exit code which of them are still open.
TEST(Descriptors, ChildKeepsOnlyWhatItWasGiven) {
  const struct {
    const char* name;
    std::vector<int> keep;  // indexes into the six descriptors the child opens
  } cases[] = {
      {"nothing kept", {}},   {"the lowest", {0}},  {"two apart, given out of order", {4, 1}},
      {"neighbours", {2, 3}}, {"the highest", {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fds[6];
      for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY);
      int keep[3] = {-1, -1, -1};
      for (std::size_t i = 0; i < c.keep.size(); ++i) keep[i] = fds[c.keep[i]];
      close_descriptors_except({keep[0], keep[1], keep[2]});
      int open_mask = 0;
      for (int i = 0; i < 6; ++i)
        if (::fcntl(fds[i], F_GETFD) >= 0) open_mask |= 1 << i;
      // The standard streams are never touched.
      for (int fd = 0; fd < 3; ++fd)
        if (::fcntl(fd, F_GETFD) < 0) ::_exit(100);
      ::_exit(open_mask);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    int want = 0;
    for (int i : c.keep) want |= 1 << i;
    EXPECT_EQ(WEXITSTATUS(status), want);
  }
}

TEST(Machine, NameIsTheKernelsHostName) {
  std::ifstream f("/proc/sys/kernel/hostname");
  std::string kernel;
  std::getline(f, kernel);
  const auto name = machine_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, trim_white_space(kernel));
}

TEST(Threads, MainThreadIsTheFirstOnly) {
  EXPECT_TRUE(on_main_thread());
  bool other = true;
  std::thread([&] { other = on_main_thread(); }).join();
  EXPECT_FALSE(other);
}
