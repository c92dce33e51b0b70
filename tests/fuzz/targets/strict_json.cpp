// The strict JSON reader under the gate messages and the update records. A
// refusal points inside the text; what it accepts, the library's own parser
// accepts too, and every value and key stands where the reader says: the
// bytes of a value, read alone, give the same value. Read with repeated keys
// kept and a byte order mark passed over (as the gate messages and the update
// records ask), it accepts whatever it accepted strictly, with the same tree.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "drovane/json/reader.h"
#include "fuzz_check.h"

using namespace drovane::json;

namespace {

const Limits kLimits{.max_depth = 64, .max_values = 65536};
const Limits kLenient{.max_depth = 64, .max_values = 65536, .repeated_keys = true, .skip_byte_order_mark = true};

// `a` read from the whole text, `b` from its bytes alone, which begin at
// `offset` in the whole text.
bool same(const Value& a, const Value& b, std::size_t offset) {
  if (a.kind != b.kind || a.begin != b.begin + offset || a.end != b.end + offset || a.boolean != b.boolean ||
      a.unsigned_value != b.unsigned_value || a.negative_value != b.negative_value || a.text != b.text ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size())
    return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!same(a.items[i], b.items[i], offset)) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    const Member& m = a.members[i];
    const Member& n = b.members[i];
    if (m.key != n.key || m.key_begin != n.key_begin + offset || !same(m.value, n.value, offset)) return false;
  }
  return true;
}

void check_places(std::string_view text, const Value& v, const Limits& limits) {
  FUZZ_CHECK(v.begin < v.end && v.end <= text.size());
  const char first = text[v.begin];
  switch (v.kind) {
    case Value::Kind::Null:
      FUZZ_CHECK(first == 'n');
      break;
    case Value::Kind::Bool:
      FUZZ_CHECK(first == (v.boolean ? 't' : 'f'));
      break;
    case Value::Kind::String:
      FUZZ_CHECK(first == '"' && text[v.end - 1] == '"');
      break;
    case Value::Kind::Array:
      FUZZ_CHECK(first == '[' && text[v.end - 1] == ']');
      break;
    case Value::Kind::Object:
      FUZZ_CHECK(first == '{' && text[v.end - 1] == '}');
      break;
    default:
      FUZZ_CHECK(first == '-' || (first >= '0' && first <= '9'));
  }
  const auto alone = read(text.substr(v.begin, v.end - v.begin), limits);
  FUZZ_CHECK(alone.has_value() && same(v, *alone, v.begin));
  std::set<std::string> keys;
  for (const auto& m : v.members) {
    FUZZ_CHECK(m.key_begin > v.begin && m.key_begin < m.value.begin && text[m.key_begin] == '"');
    FUZZ_CHECK(keys.insert(m.key).second || limits.repeated_keys);
    check_places(text, m.value, limits);
  }
  for (const auto& item : v.items) check_places(text, item, limits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  const auto r = read(text, kLimits);
  const auto lenient = read(text, kLenient);
  for (const auto* result : {&r, &lenient}) {
    if (!*result) {
      FUZZ_CHECK(result->error().position <= text.size());
      FUZZ_CHECK(!describe(result->error()).empty());
    }
  }
  if (r) {
    FUZZ_CHECK(!nlohmann::json::parse(text, nullptr, false).is_discarded());
    check_places(text, *r, kLimits);
    FUZZ_CHECK(lenient.has_value() && same(*r, *lenient, 0));
  }
  if (lenient) {
    // The library passes over one byte order mark by itself.
    FUZZ_CHECK(!nlohmann::json::parse(text, nullptr, false).is_discarded());
    check_places(text, *lenient, kLenient);
  }
  return 0;
}
