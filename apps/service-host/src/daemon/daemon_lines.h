#pragma once
// The daemon's bounds on lines a gate can make it write at will, one per
// kind. They live as long as the registration loop, so a gate that
// reconnects does not start them afresh.
#include "daemon/daemon_config.h"
#include "drovane/base/line_rate.h"

namespace drovane::service {

struct DaemonLines {
  explicit DaemonLines(const DaemonTimes& times)
      : refused_launches(kRepeatedLineBurst, times.repeated_line_every),
        launches(kRepeatedLineBurst, times.repeated_line_every),
        wake_on_lan(kRepeatedLineBurst, times.repeated_line_every) {}
  base::LineRate refused_launches;  // "target 실행 거부: …"
  base::LineRate launches;          // all lines of one launch, its end included
  base::LineRate wake_on_lan;       // the request's line and its console lines
};

}  // namespace drovane::service
