#pragma once
#include <string>

namespace drovane::service {

// The computer's host name (trimmed), or
// "내 PC" when it cannot be read, is not UTF-8 or is empty.
std::string default_pc_name();

}  // namespace drovane::service
