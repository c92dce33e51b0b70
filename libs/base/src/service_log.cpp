/*
 * Writes tagged log entries to standard error and, when HOME is set and non-empty, appends them to
 * an owner-only file under HOME/Library/Logs. log_line is the one sink. admit_line and
 * log_line_limited put a LineRate in front of it: a refused line is dropped, and once a line is
 * admitted again, an entry giving the count of dropped lines is written before it.
 */
#include "drovane/base/service_log.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "drovane/base/fd_io.h"
#include "drovane/base/process.h"
#include "drovane/base/tmpdir.h"

namespace drovane::base {

std::optional<std::filesystem::path> service_log_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Logs" / "Drovane" / "drovane-service.log";
}

void log_line(std::string_view tag, std::string_view message) {
  const std::string entry = fmt::format("[{}] {}\n", tag, message);
  (void)write_all(2, entry);
  auto path = service_log_path();
  if (!path) return;
  std::error_code ec;
  // Missing folders are created on every call; any failure, here or at open, leaves only the
  // standard error copy.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return;
  const int fd = open_private_file(*path, OpenMode::Append);
  if (fd < 0) return;
  // One write request per entry: appends of both processes and all threads
  // then never interleave inside an entry.
  while (::write(fd, entry.data(), entry.size()) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

bool admit_line(LineRate& rate, std::string_view tag) {
  const auto admitted = rate.admit();
  if (!admitted) return false;
  // A positive count means that many lines were refused since the last admitted one, and it is
  // logged as an entry of its own.
  if (*admitted > 0) log_line(tag, fmt::format("같은 종류 줄 {}개 생략(너무 잦음)", *admitted));
  return true;
}

void log_line_limited(LineRate& rate, std::string_view tag, std::string_view message) {
  if (admit_line(rate, tag)) log_line(tag, message);
}

}  // namespace drovane::base
