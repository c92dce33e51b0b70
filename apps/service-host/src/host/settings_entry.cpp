#include "host/settings_entry.h"

#include <fmt/format.h>

#include "drovane/base/fd_io.h"

namespace drovane::service {

// The settings window is built as a task of its own; until then this mode
// says so and ends with an error instead of pretending to have run.
int run_settings_window() {
  (void)base::write_all(2, std::string_view("drovane-service: 이 빌드에는 설정 창이 없음 "
                                            "(--start: 데몬, --update-now: 수동 업데이트)\n"));
  return 1;
}

}  // namespace drovane::service
