#pragma once

namespace drovane::base {

// The orderly end of a program: flush standard output and leave with code 0
// without running static destructors (detached threads may still be running).
[[noreturn]] void orderly_exit(int code = 0);

// Writes to a closed socket or pipe must come back as errors, not kill us.
void ignore_sigpipe();

}  // namespace drovane::base
