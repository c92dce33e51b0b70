// The start-up permission probe on the real Linux layer, inside a private
// network namespace: an interface the probe would pick exists (with a
// loopback-range address, so even a faulty probe could not reach a LAN), and
// the namespace's UDP counters show that no datagram was sent.
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "drovane/platform/desktop.h"
#include "drovane/testing/files.h"
#include "log/app_log.h"
#include "permissions/permission_probe.h"

using namespace drovane::target;
namespace fs = std::filesystem;
extern char** environ;

namespace {

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long udp_out_datagrams() {
  std::ifstream f("/proc/net/snmp");
  std::string header, values;
  while (std::getline(f, header)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::getline(f, values);
    std::istringstream h(header), v(values);
    std::string name, val;
    while (h >> name && v >> val)
      if (name == "OutDatagrams") return std::stol(val);
  }
  return -1;
}

}  // namespace

TEST(ProbeInNamespace, OnlyLoopbackMeansNoNetworkCard) {
  EXPECT_EQ(probe_local_network(*drovane::platform::make_system_desktop()->permissions), "랜카드 없음");
}

TEST(ProbeInNamespace, ProbesAnInterfaceWithoutSendingAnything) {
  ASSERT_EQ(run({"/usr/sbin/ip", "link", "add", "drv0", "type", "veth", "peer", "name", "drv1"}), 0);
  ASSERT_EQ(run({"/usr/sbin/ip", "addr", "add", "127.77.0.5/24", "dev", "drv0"}), 0);
  ASSERT_EQ(run({"/usr/sbin/ip", "link", "set", "drv0", "up"}), 0);
  ASSERT_EQ(run({"/usr/sbin/ip", "link", "set", "drv1", "up"}), 0);

  // The full thread body, with the debug log on in a private folder.
  const drovane::testing::TempFolder folder("drovane-probe");
  const fs::path& dir = folder.path();
  setenv("TMPDIR", dir.c_str(), 1);
  setenv("DROVANE_DEBUG_LOG", "1", 1);
  ASSERT_TRUE(app_debug_enabled());

  const long before = udp_out_datagrams();
  ASSERT_GE(before, 0);
  permission_probe(*drovane::platform::make_system_desktop()->permissions, kPermissionProbeDelay);
  EXPECT_EQ(udp_out_datagrams(), before);

  const std::string log = drovane::testing::read_text(dir / "drovane-debug.log");
  EXPECT_NE(log.find("[perm] 시작 권한 확인: 화면 기록="), std::string::npos) << log;
  EXPECT_NE(log.find("로컬 네트워크=127.77.0.1:허용\n"), std::string::npos) << log;
}
