#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "drovane/base/line_rate.h"

// The service host's log. Every part of the service host (daemon, updater,
// settings window) logs through log_line; libraries reach it through
// base::debug_log once the service host has installed it there.
namespace drovane::base {

// HOME/Library/Logs/Drovane/drovane-service.log; nothing without HOME.
std::optional<std::filesystem::path> service_log_path();

// Writes "[tag] message\n" to standard error and appends the same entry, in
// one write, to the service log (its folder created when missing, the file
// created with mode 0600 since entries can name accounts and hosts). Never
// fails towards the caller; the file is opened and closed for every entry so
// the settings window and the daemon, two processes, can share it.
void log_line(std::string_view tag, std::string_view message);

// Whether a line of the kind `rate` bounds may be written now. When it may and
// lines of that kind were left out before it, says so first with a line of
// its own under `tag`: "같은 종류 줄 {}개 생략(너무 잦음)".
bool admit_line(LineRate& rate, std::string_view tag);

// log_line for a line of a kind that a peer can repeat at will.
void log_line_limited(LineRate& rate, std::string_view tag, std::string_view message);

}  // namespace drovane::base
