#include "drovane/base/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>
#include <unistd.h>

#include "drovane/base/thread.h"

namespace drovane::base {
namespace {

std::atomic<PanicHook> g_hook{nullptr};

std::string demangle_frame(const char* sym) {
  // backtrace_symbols gives "binary(mangled+0x12) [0xaddr]".
  std::string s(sym);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

[[noreturn]] void on_terminate() {
  std::string desc = "thread '" + current_thread_name() + "' terminated";
  if (auto e = std::current_exception()) desc += ": " + describe_exception(e);
  report_panic(desc);
  std::abort();
}

}  // namespace

void install_panic_hook(PanicHook hook) {
  g_hook.store(hook);
  std::set_terminate(on_terminate);
}

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> syms(::backtrace_symbols(frames, n), std::free);
  std::string out = "stack backtrace:";
  for (int i = 0; i < n; ++i) {
    out += "\n  ";
    out += std::to_string(i);
    out += ": ";
    out += syms ? demangle_frame(syms.get()[i]) : std::string("?");
  }
  return out;
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_panic(std::string_view description) noexcept {
  try {
    std::string text(description);
    text += '\n';
    text += capture_backtrace();
    if (auto hook = g_hook.load()) {
      hook(text);
    } else {
      text += '\n';
      (void)!::write(2, text.data(), text.size());
    }
  } catch (...) {
    // A hook that fails must not take the panicking thread further down.
  }
}

void fatal_stop(std::string_view message, std::source_location where) {
  std::string desc = "thread '" + current_thread_name() + "' panicked at " + where.file_name() +
                     ":" + std::to_string(where.line()) + ":\n" + std::string(message);
  report_panic(desc);
  std::fflush(stdout);
  ::_exit(101);
}

}  // namespace drovane::base
