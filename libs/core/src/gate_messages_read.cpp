// Strict reader for gate messages: the text is read by the strict JSON reader
// (no key twice, numbers as written, bounded), and the object is then mapped
// onto the tagged variants, every fault named with its byte position.
#include <limits>

#include <fmt/format.h>

#include "drovane/core/gate_messages.h"
#include "drovane/json/reader.h"

namespace drovane::core {
namespace {

// Tag written in the "type" field of each server message. Position i names alternative i of
// ServerMsg::Variant. tag() indexes this table by the variant's index, and read_variant switches
// on the position found here, so a tag, its alternative and its case number must move together.
constexpr std::string_view kServerTags[] = {
    "gate_assigned",
    "gate_unavailable",
    "key_gate",
    "key_gate_not_found",
    "login_ok",
    "console_session",
    "login_otp_required",
    "login_failed",
    "issued",
    "rejected",
    "peer",
    "peer_resuming",
    "error",
    "device_registered",
    "device_limit_exceeded",
    "device_list_result",
    "device_removed",
    "device_renamed",
    "device_launch",
    "device_ready",
    "wol_request",
    "wake_result",
    "webrtc_offer",
    "webrtc_answer",
    "webrtc_ice",
    "webrtc_resume_token",
    "webrtc_resumed",
    "webrtc_resume_failed",
    "gamepad_layouts",
    "gamepad_saved",
    "gamepad_deleted",
};
// Checks only that the counts match; a tag in the wrong place still compiles and maps the text
// onto the wrong record.
static_assert(std::size(kServerTags) == std::variant_size_v<ServerMsg::Variant>);

// Deep nesting in outside input must not build a tree whose freeing, a level
// a call, exhausts the stack. Every parsed value costs about a hundred bytes,
// far more than the two bytes of a "0," in the text: a frame of small values
// would parse into many times its own size. The largest gate messages (device
// and layout lists) hold a few thousand values; more than this in one message
// is refused before it is built, which keeps a parse to a few megabytes.
constexpr json::Limits kLimits{.max_depth = 64, .max_values = 65536, .repeated_keys = true};

// Carries a fault out of any depth of the mapping. deserialize_server_msg is the only catcher and
// turns it into a MessageParseError; pos is a byte offset into the message text.
struct Fail {
  std::string what;
  std::size_t pos;
};

// Marked noreturn so checks can use it as their failing branch with no return after it, as each
// branch of as_int does at its end.
[[noreturn]] void fail(std::size_t pos, std::string what) { throw Fail{std::move(what), pos}; }

using JValue = json::Value;

// Names a value's kind for type-mismatch messages. The three integer kinds share one name because
// as_int accepts all three at its kind check; the final return covers a kind outside the listed
// ones.
std::string_view kind_name(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Null:
      return "null";
    case JValue::Kind::Bool:
      return "boolean";
    case JValue::Kind::Unsigned:
    case JValue::Kind::Negative:
    case JValue::Kind::BigInteger:
      return "integer";
    case JValue::Kind::Fraction:
      return "number with fraction or exponent";
    case JValue::Kind::String:
      return "string";
    case JValue::Kind::Array:
      return "array";
    case JValue::Kind::Object:
      return "object";
  }
  return "value";
}

// ---- mapping objects onto records ----

template <class T>
constexpr std::string_view int_name() {
  // Width named in messages; every type other than the three unsigned ones is called i64, the only
  // signed type read here.
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else
    return "i64";
}

// Kind check first, then range: a BigInteger passes the kind check but no range check, so it
// reports out of range rather than a wrong type. For i64, 9223372036854775808 fails as Unsigned
// above the maximum. For unsigned T a Negative always fails, and 300 fails for u8.
template <class T>
T as_int(const JValue& v, std::string_view key) {
  using K = JValue::Kind;
  if (v.kind != K::Unsigned && v.kind != K::Negative && v.kind != K::BigInteger)
    fail(v.begin, fmt::format("invalid type: {}, expected {} for field `{}`", kind_name(v), int_name<T>(), key));
  if constexpr (std::is_signed_v<T>) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (v.kind == K::Negative) return static_cast<T>(v.negative_value);
    if (v.kind == K::Unsigned && v.unsigned_value <= max) return static_cast<T>(v.unsigned_value);
    fail(v.begin, fmt::format("invalid value: integer out of range for i64 in field `{}`", key));
  } else {
    if (v.kind == K::Unsigned && v.unsigned_value <= std::numeric_limits<T>::max())
      return static_cast<T>(v.unsigned_value);
    fail(v.begin, fmt::format("invalid value: integer out of range for {} in field `{}`", int_name<T>(), key));
  }
}

std::string as_text(const JValue& v, std::string_view key) {
  if (v.kind != JValue::Kind::String)
    fail(v.begin, fmt::format("invalid type: {}, expected a string for field `{}`", kind_name(v), key));
  return v.text;
}

bool as_bool(const JValue& v, std::string_view key) {
  if (v.kind != JValue::Kind::Bool)
    fail(v.begin, fmt::format("invalid type: {}, expected a boolean for field `{}`", kind_name(v), key));
  return v.boolean;
}

const JValue& as_array(const JValue& v, std::string_view key) {
  if (v.kind != JValue::Kind::Array)
    fail(v.begin, fmt::format("invalid type: {}, expected a list for field `{}`", kind_name(v), key));
  return v;
}

// Read view over one JSON object; it keeps a reference, so the parsed document must outlive it.
// Three lookups set how absence is treated: need refuses missing and null, with_default refuses
// only null, optional takes both as absent.
class Obj {
 public:
  Obj(const JValue& v, std::string_view what) : v_(v) {
    if (v.kind != JValue::Kind::Object) fail(v.begin, fmt::format("invalid type: {}, expected {}", kind_name(v), what));
  }

  // The member with this key, or nullptr; a field key given twice is refused
  // (keys the message does not read are skipped, repeated or not).
  const JValue* find(std::string_view key) const {
    // The scan runs to the end rather than stopping at the first match, so a second member with
    // the same key is caught, and the fault points at that second key. Keys never looked up are
    // never scanned.
    const JValue* found = nullptr;
    for (const auto& m : v_.members) {
      if (m.key != key) continue;
      if (found) fail(m.key_begin, fmt::format("duplicate field `{}`", key));
      found = &m.value;
    }
    return found;
  }
  const JValue& need(std::string_view key) const {
    const JValue* f = find(key);
    // A missing field has no position of its own, so the object's end is reported.
    if (!f) fail(v_.end, fmt::format("missing field `{}`", key));
    // Null counts as a wrong type here, not as missing.
    if (f->kind == JValue::Kind::Null) fail(f->begin, fmt::format("invalid type: null for field `{}`", key));
    return *f;
  }
  // Present and not null: the value; missing: nullptr; null where no null belongs: refused.
  const JValue* with_default(std::string_view key) const {
    const JValue* f = find(key);
    if (f && f->kind == JValue::Kind::Null) fail(f->begin, fmt::format("invalid type: null for field `{}`", key));
    return f;
  }
  // Optional field: missing and null both mean absent.
  const JValue* optional(std::string_view key) const {
    const JValue* f = find(key);
    return (f && f->kind != JValue::Kind::Null) ? f : nullptr;
  }

  // Required fields: missing or null fails in need, a wrong type fails in the as_ conversion.
  std::string text(std::string_view k) const { return as_text(need(k), k); }
  bool boolean(std::string_view k) const { return as_bool(need(k), k); }
  template <class T>
  T integer(std::string_view k) const {
    return as_int<T>(need(k), k);
  }

  // Missing gives an empty string; null or a non-string value fails.
  std::string text_or(std::string_view k) const {
    const JValue* f = with_default(k);
    return f ? as_text(*f, k) : std::string{};
  }
  bool bool_or(std::string_view k, bool dflt) const {
    const JValue* f = with_default(k);
    return f ? as_bool(*f, k) : dflt;
  }
  template <class T>
  T int_or(std::string_view k, T dflt) const {
    const JValue* f = with_default(k);
    return f ? as_int<T>(*f, k) : dflt;
  }
  // Missing and null both give nullopt, but a present value of the wrong type still fails.
  std::optional<std::string> opt_text(std::string_view k) const {
    const JValue* f = optional(k);
    if (!f) return std::nullopt;
    return as_text(*f, k);
  }
  template <class T>
  std::optional<T> opt_int(std::string_view k) const {
    const JValue* f = optional(k);
    if (!f) return std::nullopt;
    return as_int<T>(*f, k);
  }

 private:
  const JValue& v_;
};

Candidates read_candidates(const JValue& v) {
  Obj o(v, "a Candidates object");
  return {o.text("public_addr"), o.text("local_addr")};
}

IceServers read_ice(const JValue& v) {
  Obj o(v, "an IceServers object");
  return {o.text_or("stun"), o.text_or("turn"), o.text_or("turn_user"), o.text_or("turn_pass")};
}

// device_id, alias and busy are required; every other field falls back to a default when missing.
DeviceEntry read_device(const JValue& v) {
  Obj o(v, "a DeviceEntry object");
  DeviceEntry d;
  d.device_id = o.text("device_id");
  d.alias = o.text("alias");
  d.busy = o.boolean("busy");
  d.online = o.bool_or("online", false);
  d.relay_wol_capable = o.bool_or("relay_wol_capable", false);
  d.router_wol_capable = o.bool_or("router_wol_capable", false);
  d.ddns_host = o.opt_text("ddns_host");
  // Port 9 when missing; a given value that is negative or above 65535 is refused by the u16 range
  // check.
  d.wol_forward_port = o.int_or<std::uint16_t>("wol_forward_port", 9);
  d.server_domain = o.opt_text("server_domain");
  d.locked = o.bool_or("locked", false);
  return d;
}

GamepadLayoutEntry read_layout(const JValue& v) {
  Obj o(v, "a GamepadLayoutEntry object");
  return {o.text("layout_id"), o.text("name"), o.text("body"), o.boolean("official"),
          o.integer<std::int64_t>("updated_at")};
}

// Maps each item through each, in order. The key only names the field in messages; a non-list
// fails at the value's start, and an empty list gives an empty vector.
template <class T, class F>
std::vector<T> read_list(const JValue& v, std::string_view key, F&& each) {
  std::vector<T> out;
  for (const auto& item : as_array(v, key).items) out.push_back(each(item));
  return out;
}

std::vector<std::string> text_list(const JValue& v, std::string_view key) {
  return read_list<std::string>(v, key, [&](const JValue& e) { return as_text(e, key); });
}

// index is a position in kServerTags, so each case number must match that tag's position. The
// default serves the last position, 30; the caller's loop never passes an index beyond it.
ServerMsg read_variant(std::size_t index, const Obj& o) {
  using M = ServerMsg;
  switch (index) {
    case 0:
      return M::GateAssigned{o.text("server_domain")};
    case 1:
      return M::GateUnavailable{o.text("reason")};
    case 2:
      return M::KeyGate{o.text("server")};
    case 3:
      return M::KeyGateNotFound{};
    case 4: {
      M::LoginOk m;
      m.user_id = o.integer<std::int64_t>("user_id");
      m.display_name = o.text("display_name");
      m.seat_count = o.integer<std::uint8_t>("seat_count");
      // Required list; each entry must fit u8, and an error in an entry names the list's key.
      m.in_use_slots = read_list<std::uint8_t>(o.need("in_use_slots"), "in_use_slots",
                                               [](const JValue& e) { return as_int<std::uint8_t>(e, "in_use_slots"); });
      // Null or missing ice leaves the default; features may be missing but not null.
      if (const JValue* ice = o.optional("ice")) m.ice = read_ice(*ice);
      m.device_token = o.opt_text("device_token");
      if (const JValue* f = o.with_default("features")) m.features = text_list(*f, "features");
      return m;
    }
    case 5:
      return M::ConsoleSession{o.text("session_token")};
    case 6:
      return M::LoginOtpRequired{o.text("email_masked")};
    case 7:
      return M::LoginFailed{o.text("reason"), o.bool_or("locked", false)};
    case 8:
      return M::Issued{o.text("key")};
    case 9:
      return M::Rejected{o.text("reason")};
    case 10:
      // candidates is a required object; psk and resume read as empty strings when missing.
      return M::Peer{read_candidates(o.need("candidates")), o.text_or("psk"), o.text_or("resume")};
    case 11:
      return M::PeerResuming{o.text("key")};
    case 12:
      return M::Error{o.text("reason")};
    case 13:
      return M::DeviceRegistered{o.integer<std::int64_t>("user_id")};
    case 14:
      return M::DeviceLimitExceeded{o.integer<std::uint32_t>("count"), o.integer<std::uint32_t>("limit")};
    case 15: {
      M::DeviceListResult m;
      m.devices = read_list<DeviceEntry>(o.need("devices"), "devices", read_device);
      m.device_limit = o.opt_int<std::uint32_t>("device_limit");
      return m;
    }
    case 16:
      return M::DeviceRemoved{o.boolean("ok"), o.opt_text("reason")};
    case 17:
      return M::DeviceRenamed{o.boolean("ok"), o.opt_text("reason")};
    case 18:
      return M::DeviceLaunch{o.text("key"), o.integer<std::uint8_t>("slot_no"), o.bool_or("webrtc", false)};
    case 19:
      return M::DeviceReady{o.text("key")};
    case 20:
      return M::WolRequest{o.text("target_mac"), o.text("broadcast_addr")};
    case 21:
      return M::WakeResult{o.text("status"), o.text("method"), o.opt_text("via_alias")};
    case 22:
      return M::WebRtcOffer{o.text("sdp")};
    case 23:
      return M::WebRtcAnswer{o.text("sdp")};
    case 24:
      return M::WebRtcIce{o.text("candidate")};
    case 25:
      return M::WebRtcResumeToken{o.text("key"), o.text("token")};
    case 26:
      return M::WebRtcResumed{o.text("key")};
    case 27:
      return M::WebRtcResumeFailed{o.text("key"), o.text("reason")};
    case 28: {
      M::GamepadLayouts m;
      m.ok = o.boolean("ok");
      m.layouts = read_list<GamepadLayoutEntry>(o.need("layouts"), "layouts", read_layout);
      return m;
    }
    case 29:
      return M::GamepadSaved{o.boolean("ok"), o.text("layout_id"), o.opt_text("reason")};
    default:
      return M::GamepadDeleted{o.boolean("ok"), o.text("layout_id")};
  }
}

}  // namespace

std::string_view ServerMsg::tag() const { return kServerTags[value.index()]; }

// The strict reader parses under kLimits; a reader fault is rethrown as Fail at its position, with
// a duplicate key worded as in Obj::find. The root must be an object whose type string matches a
// tag exactly, then read_variant maps it. For example {"type":"issued"} lacks key and returns
// "missing field `key` at byte N", N being the object's end. Only Fail is caught.
std::expected<ServerMsg, MessageParseError> deserialize_server_msg(std::string_view text) {
  try {
    auto read = json::read(text, kLimits);
    if (!read) {
      const json::Fault& f = read.error();
      fail(f.position,
           f.kind == json::Fault::Kind::DuplicateKey ? fmt::format("duplicate field `{}`", f.key) : json::describe(f));
    }
    const JValue& doc = *read;
    const Obj o(doc, "a message object");
    const JValue* type = o.find("type");
    if (!type) fail(doc.end, "missing field `type`");
    if (type->kind != JValue::Kind::String)
      fail(type->begin, fmt::format("invalid type: {}, expected a string for field `type`", kind_name(*type)));
    // Linear, case-sensitive search; the matching position is the variant index.
    for (std::size_t i = 0; i < std::size(kServerTags); ++i) {
      if (kServerTags[i] == type->text) return read_variant(i, o);
    }
    fail(type->begin, fmt::format("unknown variant `{}`", type->text));
  } catch (const Fail& f) {
    // Every fault leaves as text with its byte position appended, the position also kept as its
    // own field.
    return std::unexpected(MessageParseError{fmt::format("{} at byte {}", f.what, f.pos), f.pos});
  }
}

}  // namespace drovane::core
