// Stands in for the target app in launch tests. It records how it was started
// into $DROVANE_FAKE_APP_DIR/<key>.json (the value after --key): its
// arguments, its process name, the descriptors it inherited, its blocked and
// ignored signals and DROVANE_DEBUG_LOG. It then runs until <key>.release
// appears (or two minutes pass), so a test can watch it run and choose when
// the "unattended session" ends.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) {
      auto v = line.substr(name.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  return {};
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != dirfd(d)) fds.push_back(fd);
  }
  closedir(d);
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("DROVANE_FAKE_APP_DIR");
  if (!dir) return 2;
  std::vector<std::string> args(argv, argv + argc);
  std::string key = "nokey";
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--key") key = args[i + 1];

  nlohmann::json rec;
  rec["argv"] = args;
  {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    rec["comm"] = name;
  }
  rec["fds"] = open_descriptors();
  rec["sig_blocked"] = status_field("SigBlk");
  rec["sig_ignored"] = status_field("SigIgn");
  const char* dbg = std::getenv("DROVANE_DEBUG_LOG");
  rec["debug_log"] = dbg ? nlohmann::json(dbg) : nlohmann::json(nullptr);
  rec["pid"] = getpid();

  const std::filesystem::path base = std::filesystem::path(dir) / key;
  {
    std::ofstream tmp(base.string() + ".json.part");
    tmp << rec.dump();
  }
  std::filesystem::rename(base.string() + ".json.part", base.string() + ".json");
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!std::filesystem::exists(base.string() + ".release") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
