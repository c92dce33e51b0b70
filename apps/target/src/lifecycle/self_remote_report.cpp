#include "lifecycle/self_remote_report.h"

#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "drovane/core/errors.h"
#include "drovane/core/gate_requests.h"
#include "lifecycle/exit_routines.h"

namespace drovane::target {

void report_device_session_ended(const std::string& url, const std::string& key) {
  try {
    // A runtime of its own, single-threaded: the caller is a plain thread
    // (never a task of another runtime), so blocking here is fine.
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, core::notify_device_session_ended(url, key), [](std::exception_ptr, auto&&) {});
    io.run();
  } catch (...) {
    // Could not build the runtime or run it: the report is skipped.
  }
}

void report_self_remote_ends_to_gate() { set_self_remote_end_report(report_device_session_ended); }

}  // namespace drovane::target
