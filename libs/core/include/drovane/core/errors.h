#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

// The one error of the connection core. Callers branch on `kind`: host walks
// go on after Signaling and Io and stop at anything else; the session worker
// switches road on BrowserAgentKey; registration treats Locked and DeviceLimit
// apart. For Rejected and Locked, `text` is the gate's reason exactly as sent.
namespace drovane::core {

enum class CoreErrorKind : std::uint8_t {
  Signaling = 0,
  Stun = 1,
  Punch = 2,
  Crypto = 3,
  Rejected = 4,
  Locked = 5,
  BrowserAgentKey = 6,
  DeviceLimit = 7,
  Io = 8,
};

struct CoreError {
  CoreErrorKind kind = CoreErrorKind::Signaling;
  std::string text;         // payload of the text kinds; the I/O error's own text for Io
  std::uint32_t limit = 0;  // DeviceLimit only
  std::uint32_t count = 0;  // DeviceLimit only
  std::error_code io_code;  // Io only (may be empty when only a text was known)

  static CoreError signaling(std::string t) { return make(CoreErrorKind::Signaling, std::move(t)); }
  static CoreError stun(std::string t) { return make(CoreErrorKind::Stun, std::move(t)); }
  static CoreError punch(std::string t) { return make(CoreErrorKind::Punch, std::move(t)); }
  static CoreError crypto(std::string t) { return make(CoreErrorKind::Crypto, std::move(t)); }
  static CoreError rejected(std::string reason) { return make(CoreErrorKind::Rejected, std::move(reason)); }
  static CoreError locked(std::string reason) { return make(CoreErrorKind::Locked, std::move(reason)); }
  static CoreError browser_agent_key() { return make(CoreErrorKind::BrowserAgentKey, {}); }
  static CoreError device_limit(std::uint32_t limit, std::uint32_t count) {
    CoreError e = make(CoreErrorKind::DeviceLimit, {});
    e.limit = limit;
    e.count = count;
    return e;
  }
  static CoreError io(std::error_code ec) {
    CoreError e = make(CoreErrorKind::Io, ec.message());
    e.io_code = ec;
    return e;
  }
  static CoreError io(std::string t) { return make(CoreErrorKind::Io, std::move(t)); }

 private:
  static CoreError make(CoreErrorKind kind, std::string text) {
    CoreError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
};

// The text form used by logs and by messages that embed the error.
std::string fmt_core_error(const CoreError& e);

// Host walks (key lookup, service-host gate walks) go on only after these kinds.
inline bool walk_goes_on_after(const CoreError& e) {
  return e.kind == CoreErrorKind::Signaling || e.kind == CoreErrorKind::Io;
}

}  // namespace drovane::core

template <>
struct fmt::formatter<drovane::core::CoreError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const drovane::core::CoreError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(drovane::core::fmt_core_error(e), ctx);
  }
};
