#pragma once
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace drovane::base {

// A program's panic hook receives the full report text: the description (where
// it happened and what), a line feed, and the backtrace of the failing thread.
using PanicHook = void (*)(const std::string& report);

// Installs the process-wide hook and a terminate handler that reports through it
// before aborting. Safe to call once at the very start of main.
void install_panic_hook(PanicHook hook);

// The backtrace of the calling thread from its caller down, one frame per
// line with the source location where the program has line tables.
std::string capture_backtrace();

// Builds "description\nbacktrace" and hands it to the installed hook (or to
// standard error when none is installed). Never throws.
void report_panic(std::string_view description) noexcept;

// The report of an exception that ended a thread's body: "thread '{name}'
// panicked at {throw site}:\n{message}" and the stack as it was at the throw.
// Every throw records its stack (the last few per thread), so the site is
// known even after unwinding to the catch. Never throws.
void report_exception_panic(std::exception_ptr e) noexcept;

// Describes an exception caught by catch(...) on the current thread.
std::string describe_exception(std::exception_ptr e);

// Fatal stop of the main thread: reports the panic, then ends the process with
// exit code 101 without running destructors of other threads' objects.
[[noreturn]] void fatal_stop(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace drovane::base
