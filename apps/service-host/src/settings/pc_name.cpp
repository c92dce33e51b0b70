/*
 * Picks the name a PC gets by default: its host name trimmed of white space, or a fixed name when
 * that cannot be used.
 */
#include "settings/pc_name.h"

#include "drovane/base/process.h"
#include "drovane/base/text.h"
#include "drovane/base/utf8.h"

namespace drovane::service {

std::string default_pc_name() {
  auto text = base::machine_name();
  if (text && !base::utf8_error(*text)) {
    std::string name = base::trim_white_space(*text);
    if (!name.empty()) return name;
  }
  return "내 PC";
}

}  // namespace drovane::service
