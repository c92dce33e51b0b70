// The credentials file, the device id and their folder, on a private HOME.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "drovane/testing/files.h"
#include "drovane/testing/wait.h"
#include "state/stored_state.h"

using namespace drovane::service;
namespace fs = std::filesystem;

namespace {

using drovane::testing::read_text;

void put(const fs::path& p, std::string_view bytes, fs::perms mode = fs::perms(0600)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, mode);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class StoredState : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = drovane::testing::make_temp_folder("drovane-state");
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path dir() const { return home_ / "Library/Application Support/Drovane/service"; }
  fs::path home_;
};

const Creds kFull{"user01", "pa ss", "내 PC", "0123456789abcdef0123456789abcdef", "gate2.drovane.example", "tok-1"};

}  // namespace

TEST_F(StoredState, Paths) {
  EXPECT_EQ(service_data_dir(), dir());
  EXPECT_EQ(creds_path(), dir() / "creds.bin");
  EXPECT_EQ(device_id_path(), dir() / "device_id.txt");
}

TEST_F(StoredState, CredsFileTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Creds> want;
  } cases[] = {
      {"six lines", "u\np\na\nd\ng\nt", Creds{"u", "p", "a", "d", "g", "t"}},
      {"four lines", "u\np\na\nd", Creds{"u", "p", "a", "d", "", ""}},
      {"five lines", "u\np\na\nd\ng", Creds{"u", "p", "a", "d", "g", ""}},
      {"seven lines: the rest ignored", "u\np\na\nd\ng\nt\nextra", Creds{"u", "p", "a", "d", "g", "t"}},
      {"three lines", "u\np\na", std::nullopt},
      {"empty", "", std::nullopt},
      {"carriage returns stay in the fields", "u\r\np\r\na\r\nd\r\n", Creds{"u\r", "p\r", "a\r", "d\r", "", ""}},
      {"first line empty is still a record", "\np\na\nd\n\n", Creds{"", "p", "a", "d", "", ""}},
      {"nothing trimmed", " u \np\na\nd", Creds{" u ", "p", "a", "d", "", ""}},
  };
  for (const auto& c : cases) {
    put(dir() / "creds.bin", c.bytes);
    auto got = load_creds();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(StoredState, MissingAndUndecodableFiles) {
  auto none = load_creds();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  put(dir() / "creds.bin", "user\npass\n\xff\xfe\ndev");
  auto bad = load_creds();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "자격 디코드 실패: invalid utf-8 sequence of 1 bytes from index 10");

  fs::remove(dir() / "creds.bin");
  fs::create_directory(dir() / "creds.bin");  // unreadable as a file
  auto unreadable = load_creds();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("자격 읽기 실패: ")) << unreadable.error();
}

TEST_F(StoredState, SaveWritesTheFormatAndDeviceId) {
  ASSERT_TRUE(save_creds(kFull).has_value());
  EXPECT_EQ(read_text(dir() / "creds.bin"),
            "user01\npa ss\n내 PC\n0123456789abcdef0123456789abcdef\ngate2.drovane.example\ntok-1");
  EXPECT_EQ(read_text(dir() / "device_id.txt"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(*load_creds(), kFull);

  Creds bare{"u", "p", "a", "dev", "", ""};
  ASSERT_TRUE(save_creds(bare).has_value());
  EXPECT_EQ(read_text(dir() / "creds.bin"), "u\np\na\ndev\n\n");
  EXPECT_EQ(*load_creds(), bare);
  // Only the two files: no temporary copies left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"creds.bin", "device_id.txt"}));
}

TEST_F(StoredState, ModesAfterSavingOverLooseFiles) {
  put(dir() / "creds.bin", "old\nold\nold\nold", fs::perms(0644));
  put(dir() / "device_id.txt", "old", fs::perms(0666));
  fs::permissions(dir(), fs::perms(0755));
  const mode_t old_mask = umask(0);
  auto saved = save_creds(kFull);
  umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(mode_of(dir() / "creds.bin"), 0600u);
  EXPECT_EQ(mode_of(dir() / "device_id.txt"), 0600u);
  EXPECT_EQ(mode_of(dir()), 0700u);
}

TEST_F(StoredState, PrivateFileByPath) {
  const fs::path folder = home_ / "some/folder";
  put(folder / "f.txt", "old contents", fs::perms(0644));
  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(write_private_file(folder / "f.txt", "new").has_value());
  EXPECT_EQ(read_text(folder / "f.txt"), "new");
  EXPECT_EQ(mode_of(folder / "f.txt"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The folder is not made here.
  auto missing = write_private_file(home_ / "nowhere/f.txt", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST_F(StoredState, FieldsThatWouldBreakTheFileAreRefused) {
  ASSERT_TRUE(save_creds(kFull).has_value());
  const std::string before = read_text(dir() / "creds.bin");
  struct Case {
    Creds c;
    const char* error;
  } cases[] = {
      {{"u", "p", "two\nlines", "d", "", ""}, "자격 저장 실패: alias 값에 제어 문자가 있음"},
      {{"u", "p\r", "a", "d", "", ""}, "자격 저장 실패: password 값에 제어 문자가 있음"},
      {{"u\t", "p", "a", "d", "", ""}, "자격 저장 실패: login_id 값에 제어 문자가 있음"},
      {{"u", "p", "a", "d", "g\x7f", ""}, "자격 저장 실패: gate 값에 제어 문자가 있음"},
      {{"u", "p", "a", "d", "", "t\xc2\x85"}, "자격 저장 실패: device_token 값에 제어 문자가 있음"},  // NEL
      {{"u", "p", "a", "d\xff", "", ""}, "자격 저장 실패: device_id 값이 UTF-8이 아님"},
  };
  for (const auto& c : cases) {
    auto r = save_creds(c.c);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_text(dir() / "creds.bin"), before) << c.error;
  }
  // Korean text and inner blanks are ordinary fields.
  EXPECT_TRUE(save_creds({"사용자", "비밀 번호", "거실 맥", "d", "", ""}).has_value());
}

TEST_F(StoredState, DeleteTwiceKeepsTheDeviceId) {
  ASSERT_TRUE(save_creds(kFull).has_value());
  delete_creds();
  delete_creds();
  EXPECT_FALSE(fs::exists(dir() / "creds.bin"));
  EXPECT_EQ(*load_creds(), std::nullopt);
  EXPECT_EQ(read_text(dir() / "device_id.txt"), kFull.device_id);
}

TEST_F(StoredState, DataFolderThatCannotBeMade) {
  put(home_ / "Library", "a file where a folder belongs");
  auto r = save_creds(kFull);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "디렉터리 생성 실패: Not a directory");
}

// A save killed at any moment leaves the previous file or the new one, never
// a mixture or a short file; a half-written copy is swept up by the next save.
TEST_F(StoredState, SaveKilledMidwayLeavesAWholeFile) {
  const Creds a{"user-a", std::string(512 * 1024, 'a'), "A", "dev-a", "", ""};
  const Creds b{"user-b", std::string(768 * 1024, 'b'), "B", "dev-b", "gate-b", "tok-b"};
  ASSERT_TRUE(save_creds(a).has_value());
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)save_creds(i % 2 ? a : b);
    }
    usleep(2000 + rng() % 30000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto got = load_creds();
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(*got) << "round " << round;
    EXPECT_TRUE(**got == a || **got == b) << "round " << round << ": a mixed or cut record";
  }
  ASSERT_TRUE(save_creds(a).has_value());
  for (const auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// A copy is left alone while its writer holds it, and swept once nobody
// does, whichever process now has the id in its name (a killed writer's id
// is soon another process's); one save sweeps the copies of both its files.
TEST_F(StoredState, SweepGoesByTheWritersLockNotItsProcessId) {
  ASSERT_TRUE(save_creds(kFull).has_value());
  const fs::path mine = dir() / (".creds.bin." + std::to_string(getpid()) + "-900.tmp");
  const fs::path parents = dir() / (".device_id.txt." + std::to_string(getppid()) + "-901.tmp");
  const fs::path held = dir() / (".creds.bin." + std::to_string(getppid()) + "-902.tmp");
  for (const auto& p : {mine, parents, held}) put(p, "half a record");
  // A writer in the middle of its copy: another open file, its lock taken.
  const int writer = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);

  ASSERT_TRUE(save_creds(kFull).has_value());
  EXPECT_FALSE(fs::exists(mine)) << "named after this live process, but no writer holds it";
  EXPECT_FALSE(fs::exists(parents)) << "named after a live process, but no writer holds it";
  EXPECT_TRUE(fs::exists(held)) << "its writer is still at it";
  EXPECT_EQ(read_text(held), "half a record");

  close(writer);
  delete_creds();
  EXPECT_FALSE(fs::exists(held)) << "the writer is gone";
  EXPECT_EQ(read_text(dir() / "device_id.txt"), kFull.device_id);
}

// Another process's sweep locks the copy a save has just made, between the
// copy's creation and the save's own lock, and is then stopped there (a
// debugger, a frozen cgroup). The save leaves that copy to it and makes
// another, instead of waiting for the lock for as long as the sweep stays
// stopped; the sweep, once it goes on, removes the copy it holds. The writer
// runs traced by the test, held on its first lock call until the stopped
// process holds the copy's lock.
TEST_F(StoredState, ACopyLockedByAStoppedProcessIsLeftToItAndAnotherIsMade) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(save_creds(kFull).has_value());  // the folder, with no copy left in it
  const Creds next{"user02", "pw-2", "새 PC", kFull.device_id, "", ""};

  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    _exit(save_creds(next).has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, writer, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
  // On to the entry of the writer's first flock: its copy of creds.bin.
  bool at_lock = false;
  while (!at_lock) {
    ASSERT_EQ(ptrace(PTRACE_SYSCALL, writer, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the writer ended before its lock: " << status;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    __ptrace_syscall_info info{};
    ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, writer, sizeof info, &info), 0);
    at_lock = info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_flock;
  }
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(dir()))
    if (e.path().filename().string().ends_with(".tmp")) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  const fs::path copy = copies[0];
  EXPECT_TRUE(copy.filename().string().starts_with(".creds.bin." + std::to_string(writer) + "-")) << copy;

  // The sweep: takes the copy's lock, is stopped, then removes the copy.
  const pid_t sweep = fork();
  ASSERT_GE(sweep, 0);
  if (sweep == 0) {
    const int fd = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(2);
    raise(SIGSTOP);
    _exit(unlink(copy.c_str()) == 0 ? 0 : 3);
  }
  ASSERT_EQ(waitpid(sweep, &status, WUNTRACED), sweep);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the sweep could not lock the copy: " << status;

  ASSERT_EQ(ptrace(PTRACE_DETACH, writer, nullptr, nullptr), 0);
  const bool writer_ended =
      drovane::testing::wait_until([&] { return waitpid(writer, &status, WNOHANG) == writer; }, 30s, 10ms);
  if (!writer_ended) {
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
  }
  ASSERT_TRUE(writer_ended) << "the save waited for the stopped process's lock";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto got = load_creds();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, next);
  EXPECT_TRUE(fs::exists(copy)) << "left to the process that holds it";

  kill(sweep, SIGCONT);
  ASSERT_EQ(waitpid(sweep, &status, 0), sweep);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// Two processes saving at once: each one's sweep leaves the other's copy
// in progress alone, so every save succeeds.
TEST_F(StoredState, SavesFromTwoProcessesAtOnceAllSucceed) {
  const Creds a{"user-a", std::string(64 * 1024, 'a'), "A", "dev-a", "", ""};
  const Creds b{"user-b", std::string(96 * 1024, 'b'), "B", "dev-b", "gate-b", "tok-b"};
  constexpr int kSaves = 300;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < kSaves; ++i)
      if (!save_creds(b)) _exit(1);
    _exit(0);
  }
  int failed = 0;
  for (int i = 0; i < kSaves; ++i) failed += !save_creds(a).has_value();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save of the other process failed";
  auto got = load_creds();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(**got == a || **got == b);
  for (const auto& e : fs::directory_iterator(dir()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(StoredState, DeviceIdChoice) {
  // A fresh id: 32 lower-case hex digits, different each time.
  const std::string fresh1 = choose_device_id(), fresh2 = choose_device_id();
  EXPECT_EQ(fresh1.size(), 32u);
  EXPECT_EQ(fresh1.find_first_not_of("0123456789abcdef"), std::string::npos) << fresh1;
  EXPECT_NE(fresh1, fresh2);
  // The stored credentials' id when there is no device_id.txt.
  put(dir() / "creds.bin", "u\np\na\nfrom-creds");
  EXPECT_EQ(choose_device_id(), "from-creds");
  // device_id.txt first, trimmed; a blank one does not count.
  put(dir() / "device_id.txt", "  \n");
  EXPECT_EQ(choose_device_id(), "from-creds");
  put(dir() / "device_id.txt", " from-file\n");
  EXPECT_EQ(choose_device_id(), "from-file");
}

TEST(DeviceId, MixingOfTimePidAndCounter) {
  EXPECT_EQ(make_device_id(0, 0, 0), std::string(32, '0'));
  EXPECT_EQ(make_device_id(1, 1, 1),
            "9e3779b97f4a7c14"
            "2545f4904f6cdd1c");
  // Wrapping arithmetic and the 32-bit rotation of the time.
  EXPECT_EQ(make_device_id(0x0000000100000002ull, 0, 0),
            "0000000100000002"
            "0000000200000001");
}
