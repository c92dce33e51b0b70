// Byte-exact writer for gate messages. The gate compares nothing byte-wise,
// but a fixed form keeps captures comparable and tests exact: fields in table
// order, no white space, minimal escaping (only what JSON requires, plus the
// short escapes for the five common control characters).
#include <charconv>

#include "drovane/core/gate_messages.h"

namespace drovane::core {
namespace {

// Tag written as "type" for each client message; position i names alternative i of
// ClientMsg::Variant, and tag() reads it by the variant's index. The static_assert catches a count
// mismatch, not a misordered entry.
constexpr std::string_view kClientTags[] = {
    "discover_gate",
    "lookup_key_gate",
    "login",
    "verify_otp",
    "console_session_new",
    "console_resume",
    "console_logout",
    "issue",
    "issue_slot",
    "cancel_issued",
    "join",
    "host_candidates",
    "resume",
    "device_register",
    "device_heartbeat",
    "session_keepalive",
    "session_heartbeat",
    "device_session_ended",
    "device_unregister",
    "device_list",
    "remove_device",
    "rename_device",
    "connect_device",
    "target_ready",
    "wake_device",
    "webrtc_join",
    "webrtc_offer",
    "webrtc_answer",
    "webrtc_ice",
    "webrtc_resume",
    "gamepad_list",
    "gamepad_save",
    "gamepad_delete",
};
static_assert(std::size(kClientTags) == std::variant_size_v<ClientMsg::Variant>);

// Appends fields to a string held by reference. Each field begins with a comma, so it relies on a
// first member already written after the opening brace; serialize_client_msg writes type first.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Example: text("key", "ab") appends ,"key":"ab".
  void key(std::string_view k) {
    out_ += ',';
    append_json_string(out_, k);
    out_ += ':';
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    append_json_string(out_, v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  template <class Int>
  void integer(std::string_view k, Int v) {
    key(k);
    // Every integer is widened to int64 and printed by one routine, so all integer widths share
    // the same decimal form.
    number(static_cast<std::int64_t>(v));
  }
  // Absent writes null rather than dropping the key, so the field always appears.
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v)
      text(k, *v);
    else
      null(k);
  }
  void opt_u16(std::string_view k, const std::optional<std::uint16_t>& v) {
    if (v)
      integer(k, *v);
    else
      null(k);
  }
  // The first inner member is written by hand because key() would put a comma right after the
  // brace; the second goes through text(), which adds its own comma. Result:
  // "candidates":{"public_addr":"a","local_addr":"b"}.
  void candidates(std::string_view k, const Candidates& c) {
    key(k);
    out_ += "{";
    append_json_string(out_, "public_addr");
    out_ += ':';
    append_json_string(out_, c.public_addr);
    text("local_addr", c.local_addr);
    out_ += '}';
  }
  // A comma goes before every item but the first; an empty list writes [].
  void text_list(std::string_view k, const std::vector<std::string>& list) {
    key(k);
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      append_json_string(out_, list[i]);
    }
    out_ += ']';
  }

 private:
  void null(std::string_view k) {
    key(k);
    out_ += "null";
  }
  // Decimal via to_chars; the longest int64, -9223372036854775808, is 20 characters, inside the
  // 24-byte buffer.
  void number(std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;  // 24 bytes always hold an int64
    out_.append(buf, end);
  }
  std::string& out_;
};

// Visitor with one overload per ClientMsg alternative; the call order in each body is the field
// order on the wire. Messages with an empty body, such as DeviceHeartbeat, serialize to their type
// alone.
struct FieldWriter {
  Writer& w;
  using M = ClientMsg;
  // An empty exclude list is left out entirely, unlike the optional fields elsewhere, which write
  // null.
  void operator()(const M::DiscoverGate& m) {
    if (!m.exclude.empty()) w.text_list("exclude", m.exclude);
  }
  void operator()(const M::LookupKeyGate& m) { w.text("key", m.key); }
  void operator()(const M::Login& m) {
    w.text("login_id", m.login_id);
    w.text("password", m.password);
    w.text("device_token", m.device_token);
  }
  void operator()(const M::VerifyOtp& m) {
    w.text("login_id", m.login_id);
    w.text("password", m.password);
    w.text("code", m.code);
    w.boolean("trust_device", m.trust_device);
    w.text("kind", m.kind);
    w.text("device_name", m.device_name);
    w.text("device_id", m.device_id);
  }
  void operator()(const M::ConsoleSessionNew& m) { w.text("device_id", m.device_id); }
  void operator()(const M::ConsoleResume& m) { w.text("session_token", m.session_token); }
  void operator()(const M::ConsoleLogout& m) { w.text("session_token", m.session_token); }
  void operator()(const M::Issue& m) { w.integer("user_id", m.user_id); }
  void operator()(const M::IssueSlot& m) {
    w.integer("user_id", m.user_id);
    w.integer("slot_no", m.slot_no);
    w.boolean("webrtc", m.webrtc);
  }
  void operator()(const M::CancelIssued& m) { w.text("key", m.key); }
  void operator()(const M::Join& m) {
    w.text("key", m.key);
    w.candidates("candidates", m.candidates);
  }
  void operator()(const M::HostCandidates& m) { w.candidates("candidates", m.candidates); }
  void operator()(const M::Resume& m) {
    w.text("key", m.key);
    w.text("token", m.token);
    w.boolean("host", m.host);
    w.candidates("candidates", m.candidates);
  }
  void operator()(const M::DeviceRegister& m) {
    w.text("login_id", m.login_id);
    w.text("password", m.password);
    w.text("alias", m.alias);
    w.text("device_id", m.device_id);
    w.opt_text("mac", m.mac);
    w.opt_text("local_ip", m.local_ip);
    w.opt_text("subnet_key", m.subnet_key);
  }
  void operator()(const M::DeviceHeartbeat&) {}
  void operator()(const M::SessionKeepalive& m) {
    w.text("key", m.key);
    w.text("path", m.path);
    w.boolean("relayed", m.relayed);
  }
  void operator()(const M::SessionHeartbeat& m) { w.text("key", m.key); }
  void operator()(const M::DeviceSessionEnded& m) { w.text("key", m.key); }
  void operator()(const M::DeviceUnregister&) {}
  void operator()(const M::DeviceList& m) {
    w.text("login_id", m.login_id);
    w.text("password", m.password);
  }
  void operator()(const M::RemoveDevice& m) {
    w.text("login_id", m.login_id);
    w.text("password", m.password);
    w.text("device_id", m.device_id);
  }
  void operator()(const M::RenameDevice& m) {
    w.text("login_id", m.login_id);
    w.text("password", m.password);
    w.text("device_id", m.device_id);
    w.text("alias", m.alias);
  }
  void operator()(const M::ConnectDevice& m) {
    w.text("device_id", m.device_id);
    w.text("key", m.key);
    w.integer("slot_no", m.slot_no);
    w.boolean("webrtc", m.webrtc);
  }
  void operator()(const M::TargetReady& m) { w.text("key", m.key); }
  void operator()(const M::WakeDevice& m) {
    w.text("login_id", m.login_id);
    w.text("password", m.password);
    w.text("device_id", m.device_id);
    w.text("method", m.method);
    w.opt_text("ddns_host", m.ddns_host);
    w.opt_u16("forward_port", m.forward_port);
  }
  void operator()(const M::WebRtcJoin& m) { w.text("key", m.key); }
  void operator()(const M::WebRtcOffer& m) {
    w.text("key", m.key);
    w.text("sdp", m.sdp);
  }
  void operator()(const M::WebRtcAnswer& m) {
    w.text("key", m.key);
    w.text("sdp", m.sdp);
  }
  void operator()(const M::WebRtcIce& m) {
    w.text("key", m.key);
    w.text("candidate", m.candidate);
  }
  void operator()(const M::WebRtcResume& m) {
    w.text("key", m.key);
    w.text("token", m.token);
  }
  void operator()(const M::GamepadList&) {}
  void operator()(const M::GamepadSave& m) {
    w.text("layout_id", m.layout_id);
    w.text("name", m.name);
    w.text("body", m.body);
  }
  void operator()(const M::GamepadDelete& m) { w.text("layout_id", m.layout_id); }
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Cast to unsigned so bytes of 0x80 and above compare as large and fall into the copy branch
    // instead of the control-character one.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;  // "/", 0x7F and UTF-8 sequences go through unchanged
        }
    }
  }
  out += '"';
}

// Indexes the tag table by the active alternative; every index is in range since the sizes are
// asserted equal.
std::string_view ClientMsg::tag() const { return kClientTags[value.index()]; }

// Builds {"type":"<tag>" and lets the visitor append each field with its leading comma before the
// closing brace, so Issue with user_id 7 gives {"type":"issue","user_id":7}. The reserve only sets
// starting capacity.
std::string serialize_client_msg(const ClientMsg& msg) {
  std::string out;
  out.reserve(128);
  out += '{';
  append_json_string(out, "type");
  out += ':';
  append_json_string(out, msg.tag());
  // w shares out, so fields land right after the type member.
  Writer w(out);
  std::visit(FieldWriter{w}, msg.value);
  out += '}';
  return out;
}

}  // namespace drovane::core
