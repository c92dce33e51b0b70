#include "drovane/platform/folder_shower.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "drovane/base/log.h"
#include "drovane/base/thread.h"

extern char** environ;

namespace drovane::platform {
namespace {

class ProgramFolderShower final : public FolderShower {
 public:
  explicit ProgramFolderShower(std::string program) : program_(std::move(program)) {}

  std::expected<void, int> show_folder(const std::string& path) override {
    // Only absolute paths: the opener must never read the argument as an option,
    // and the program itself is never looked up through PATH.
    if (program_.empty() || program_[0] != '/' || path.empty() || path[0] != '/') return std::unexpected(EINVAL);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
    int rc = 0;
    for (int fd = 0; fd <= 2 && rc == 0; ++fd)
      rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    if (rc == 0) {
      std::string arg0 = program_, arg1 = path;
      char* argv[] = {arg0.data(), arg1.data(), nullptr};
      rc = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(rc);

    bool started = base::spawn_detached("open-wait", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    if (!started) base::debug_log("main", "(shell) 폴더 열기 대기 스레드를 시작하지 못했습니다");
    return {};
  }

 private:
  std::string program_;
};

}  // namespace

std::shared_ptr<FolderShower> program_folder_shower(std::string program) {
  return std::make_shared<ProgramFolderShower>(std::move(program));
}

std::shared_ptr<FolderShower> system_folder_shower() { return program_folder_shower(kSystemFolderOpener); }

}  // namespace drovane::platform
