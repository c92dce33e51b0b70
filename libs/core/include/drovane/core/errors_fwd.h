#pragma once
// Names the connection core's error for headers that only declare functions
// returning or taking it (std::expected<T, CoreError> in a declaration); code
// that makes one, looks into one or awaits such a function includes
// drovane/core/errors.h.
#include <cstdint>

namespace drovane::core {
enum class CoreErrorKind : std::uint8_t;
struct CoreError;
}  // namespace drovane::core
