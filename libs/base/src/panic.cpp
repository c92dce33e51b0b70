#include "drovane/base/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#if DROVANE_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

#include "drovane/base/thread_name.h"

namespace drovane::base {
namespace {

std::atomic<PanicHook> g_hook{nullptr};

constexpr int kMaxFrames = 64;

// The stack of each of the last few throws on this thread, kept by the thrown
// object's address: by the time a catch-all reports an exception, unwinding
// has taken the throw site off the stack, so it is captured at the throw.
struct ThrowRecord {
  const void* object = nullptr;
  const void* thrower = nullptr;  // return address into the code that threw
  int depth = 0;
  void* frames[kMaxFrames];
};
constexpr unsigned kThrowRecords = 4;
thread_local ThrowRecord t_throws[kThrowRecords];
thread_local unsigned t_next_throw = 0;

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow real_cxa_throw() {
  static const CxaThrow real = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

// The thrown object behind an exception_ptr (libstdc++ keeps just that pointer).
const void* exception_object(const std::exception_ptr& e) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* p = nullptr;
  std::memcpy(&p, &e, sizeof p);
  return p;
}

std::optional<ThrowRecord> find_throw(const void* object) {
  if (!object) return std::nullopt;
  for (const auto& r : t_throws)
    if (r.object == object && r.depth > 0) return r;
  return std::nullopt;
}

// ---- symbolisation ----

struct Location {
  std::string function;  // empty when unknown
  std::string file;      // empty when the binary has no line table for it
  int line = 0;
};

std::string demangle(const char* name) {
  if (!name) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

#if DROVANE_HAVE_LIBBACKTRACE
// GCC's libbacktrace reads the line tables and symbol tables of the program
// and its libraries; one state serves every thread.
backtrace_state* symbol_state() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// Every location of one return address: inlined calls first, the enclosing
// function last.
std::vector<Location> locate(std::uintptr_t pc) {
  std::vector<Location> out;
  backtrace_state* state = symbol_state();
  if (!state) return out;
  backtrace_pcinfo(
      state, pc,
      [](void* data, std::uintptr_t, const char* file, int line, const char* fn) {
        if (fn || file) static_cast<std::vector<Location>*>(data)->push_back({demangle(fn), file ? file : "", line});
        return 0;
      },
      [](void*, const char*, int) {}, &out);
  if (out.empty()) {
    backtrace_syminfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
          if (name) static_cast<std::vector<Location>*>(data)->push_back({demangle(name), "", 0});
        },
        [](void*, const char*, int) {}, &out);
  }
  return out;
}
#else
// Without libbacktrace: the dynamic symbol table only (exported names).
std::vector<Location> locate(std::uintptr_t pc) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) && info.dli_sname) return {{demangle(info.dli_sname), "", 0}};
  return {};
}
#endif

// A return address points after the call; the call itself is one byte before.
std::uintptr_t call_site(void* return_address) { return reinterpret_cast<std::uintptr_t>(return_address) - 1; }

// Where the program's own frames begin: at the frame that returns to
// `caller` (the capture machinery, and a sanitizer's hook around it, sit
// above it); at the top when it is not found.
int first_program_frame(void* const* frames, int depth, const void* caller) {
  for (int i = 0; i < depth; ++i)
    if (frames[i] == caller) return i;
  return 0;
}

std::string format_frames(void* const* frames, int depth, int first) {
  std::string out = "stack backtrace:";
  int n = 0;
  for (int i = first; i < depth; ++i) {
    auto locs = locate(call_site(frames[i]));
    if (locs.empty()) {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", frames[i]);
      out += "\n  " + std::to_string(n++) + ": <unknown> [" + addr + "]";
      continue;
    }
    for (const auto& l : locs) {
      out += "\n  " + std::to_string(n++) + ": " + (l.function.empty() ? std::string("<unknown>") : l.function);
      if (!l.file.empty()) out += "\n             at " + l.file + ":" + std::to_string(l.line);
    }
  }
  return out;
}

// Where a throw happened: the first source location outside the system's own
// headers and libraries (a throw from inside the standard library is placed
// at the program's call into it), else the first function name at all.
std::string throw_site_text(void* const* frames, int depth, int first) {
  std::string any_file, any_function;
  for (int i = first; i < depth; ++i) {
    for (const auto& l : locate(call_site(frames[i]))) {
      if (!l.file.empty()) {
        std::string where = l.file + ":" + std::to_string(l.line);
        if (!l.file.starts_with("/usr/")) return where;
        if (any_file.empty()) any_file = where;
      } else if (any_function.empty() && !l.function.empty()) {
        any_function = l.function;
      }
    }
  }
  return !any_file.empty() ? any_file : any_function;
}

void deliver(const std::string& text) {
  if (auto hook = g_hook.load()) {
    hook(text);
  } else {
    std::string line = text + "\n";
    (void)!::write(2, line.data(), line.size());
  }
}

[[noreturn]] void on_terminate() {
  if (auto e = std::current_exception()) {
    report_exception_panic(e);
  } else {
    report_panic("thread '" + current_thread_name() + "' terminated");
  }
  std::abort();
}

}  // namespace

void install_panic_hook(PanicHook hook) {
  g_hook.store(hook);
  std::set_terminate(on_terminate);
  // The first stack capture loads the unwinder; do it now rather than in the
  // middle of a throw.
  void* frame[1];
  (void)::backtrace(frame, 1);
  (void)real_cxa_throw();
}

std::string capture_backtrace() {
  void* frames[kMaxFrames];
  const int depth = ::backtrace(frames, kMaxFrames);
  return format_frames(frames, depth, first_program_frame(frames, depth, __builtin_return_address(0)));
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
    deliver(text);
  } catch (...) {
    // A hook that fails must not take the panicking thread further down.
  }
}

void report_exception_panic(std::exception_ptr e) noexcept {
  try {
    // A copy: describing the exception below may throw again on this thread.
    const std::optional<ThrowRecord> r = find_throw(exception_object(e));
    std::string text = "thread '" + current_thread_name() + "' panicked";
    int first = 0;
    if (r) {
      first = first_program_frame(r->frames, r->depth, r->thrower);
      std::string site = throw_site_text(r->frames, r->depth, first);
      if (!site.empty()) text += " at " + site;
    }
    text += ":\n" + describe_exception(e) + "\n";
    // The stack of the throw; the catching stack when the throw was not seen
    // (an exception made without a throw, or older than the last few throws).
    text += r ? format_frames(r->frames, r->depth, first) : capture_backtrace();
    deliver(text);
  } catch (...) {
  }
}

void fatal_stop(std::string_view message, std::source_location where) {
  std::string desc = "thread '" + current_thread_name() + "' panicked at " + where.file_name() + ":" +
                     std::to_string(where.line()) + ":\n" + std::string(message);
  report_panic(desc);
  std::fflush(stdout);
  ::_exit(101);
}

}  // namespace drovane::base

// Every throw of the program passes here first: the stack is recorded for the
// panic report, then the C++ runtime (or a sanitizer's hook in front of it)
// throws as usual.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  using namespace drovane::base;
  ThrowRecord& r = t_throws[t_next_throw++ % kThrowRecords];
  r.object = object;
  r.thrower = __builtin_return_address(0);
  r.depth = ::backtrace(r.frames, kMaxFrames);
  const CxaThrow real = real_cxa_throw();
  if (!real) std::abort();  // no C++ runtime below us: nothing could catch it anyway
  real(object, type, destructor);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
