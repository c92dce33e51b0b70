#include "settings/pc_name.h"

#include "common/small_files.h"
#include "drovane/base/text.h"
#include "drovane/base/utf8.h"

namespace drovane::service {

std::string default_pc_name() {
  auto text = read_small_file("/proc/sys/kernel/hostname", 4096);
  if (text && !base::utf8_error(*text)) {
    std::string name = base::trim_white_space(*text);
    if (!name.empty()) return name;
  }
  return "내 PC";
}

}  // namespace drovane::service
