#include "drovane/protocol/control.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

namespace drovane::protocol {

namespace {

static_assert(std::variant_size_v<ControlMsg> == kMaxControlOpcode + 1);

// Writes the fields it is shown, in the order shown; never refuses one.
struct Writer {
  Bytes& out;
  bool operator()(uint8_t v) {
    write_u8(out, v);
    return true;
  }
  bool operator()(uint16_t v) {
    write_u16_be(out, v);
    return true;
  }
  bool operator()(uint32_t v) {
    write_u32_be(out, v);
    return true;
  }
  bool operator()(bool v) {
    write_u8(out, v ? 1 : 0);
    return true;
  }
  bool operator()(const Bytes& v) {
    write_u32len_bytes(out, ByteView(v));
    return true;
  }
  // Cut to 65535 bytes without regard to characters.
  bool operator()(const std::string& v) {
    write_u16len_string_bytecut(out, v);
    return true;
  }
  // Cut to `max` bytes at a character boundary.
  bool capped(const std::string& v, uint16_t max) {
    write_u16len_string_capped(out, v, max);
    return true;
  }
  template <class T>
  bool optional(const T& v) {
    return (*this)(v);
  }
  bool operator()(const std::vector<DisplayEntry>& entries);
};

// Reads the fields it is shown, in the order shown; false drops the message.
struct Reader {
  ReadCursor c;
  template <class T>
  static bool take(std::optional<T> v, T& into) {
    if (v) into = std::move(*v);
    return v.has_value();
  }
  bool operator()(uint8_t& v) { return take(read_u8(c), v); }
  bool operator()(uint16_t& v) { return take(read_u16_be(c), v); }
  bool operator()(uint32_t& v) { return take(read_u32_be(c), v); }
  bool operator()(bool& v) { return take(read_bool(c), v); }
  bool operator()(Bytes& v) { return take(read_u32len_slice(c), v); }
  // Never fails: a missing or overlong text reads as empty.
  bool operator()(std::string& v) {
    v = read_u16len_string_lenient(c.data, c.pos);
    return true;
  }
  // A text longer than its cap is not this layout.
  bool capped(std::string& v, uint16_t max) {
    const size_t at = c.pos;
    return take(read_u16len_string(c.data, c.pos), v) && c.pos - at - 2 <= max;
  }
  // A last field that is missing keeps its default.
  template <class T>
  bool optional(T& v) {
    (void)(*this)(v);
    return true;
  }
  bool operator()(std::vector<DisplayEntry>& entries);
};

// The layout table: every message's fields in wire order, shown to a Writer
// or a Reader. Only a message that holds no data goes without a line here: one
// with data and no line matches no overload, so the encoder and the decoder
// table (which name every message) do not compile.
template <class F, class M>
requires std::is_empty_v<M>
bool fields(F&, M&) { return true; }
template <class F>
bool fields(F& f, SetBitrate& m) {
  return f(m.bits_per_second);
}
template <class F>
bool fields(F& f, SetFrameRate& m) {
  return f(m.frames_per_second);
}
template <class F>
bool fields(F& f, Ignored3& m) {
  return f(m.first) && f(m.second);
}
template <class F>
bool fields(F& f, Ignored4& m) {
  return f(m.first) && f(m.second) && f(m.third) && f.optional(m.fourth);
}
template <class F>
bool fields(F& f, Ignored6& m) {
  return f(m.value);
}
template <class F>
bool fields(F& f, DisplayEntry& m) {
  return f(m.index) && f(m.width) && f(m.height) && f(m.primary);
}
template <class F>
bool fields(F& f, DisplayList& m) {
  return f(m.current) && f(m.entries);
}
template <class F>
bool fields(F& f, AgentIdentity& m) {
  return f(m.channel) && f(m.agent_id) && f(m.controller);
}
template <class F>
bool fields(F& f, Ignored10& m) {
  return f(m.value);
}
template <class F>
bool fields(F& f, SetAudio& m) {
  return f(m.enabled);
}
template <class F>
bool fields(F& f, Ignored13& m) {
  return f(m.value);
}
template <class F>
bool fields(F& f, Ignored14& m) {
  return f(m.flag) && f(m.text);
}
template <class F>
bool fields(F& f, Ignored15& m) {
  return f(m.value);
}
template <class F>
bool fields(F& f, Ignored16& m) {
  return f(m.kind) && f(m.first) && f(m.second) && f(m.data);
}
template <class F>
bool fields(F& f, SessionOpening& m) {
  return f(m.value);
}
template <class F>
bool fields(F& f, Ignored18& m) {
  return f(m.first) && f.optional(m.second);
}
template <class F>
bool fields(F& f, Ignored19& m) {
  return f(m.value);
}
template <class F>
bool fields(F& f, Ignored20& m) {
  return f(m.value);
}
template <class F>
bool fields(F& f, Ignored21& m) {
  return f(m.first) && f(m.second);
}
template <class F>
bool fields(F& f, Ignored24& m) {
  return f.capped(m.first, kIgnored24FirstTextMax) && f.capped(m.second, kIgnored24SecondTextMax);
}

// A count byte, then that many entries: at most 255 are written.
bool Writer::operator()(const std::vector<DisplayEntry>& entries) {
  const size_t n = std::min<size_t>(entries.size(), 255);
  write_u8(out, static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    DisplayEntry e = entries[i];
    fields(*this, e);
  }
  return true;
}

// Every announced entry must be complete.
bool Reader::operator()(std::vector<DisplayEntry>& entries) {
  constexpr size_t kEntryBytes = 6;
  uint8_t count = 0;
  if (!(*this)(count) || c.remaining() < count * kEntryBytes) return false;
  entries.resize(count);
  for (auto& e : entries) fields(*this, e);
  return true;
}

template <size_t Op>
std::optional<ControlMsg> decode_as(ByteView payload) {
  std::variant_alternative_t<Op, ControlMsg> m{};
  Reader r{ReadCursor(payload)};
  if (!fields(r, m)) return std::nullopt;
  return ControlMsg(std::in_place_index<Op>, std::move(m));
}

// The decoder of each opcode, by index: the variant's alternatives are in
// opcode order.
constexpr auto kDecoders = []<size_t... Op>(std::index_sequence<Op...>) { return std::array{&decode_as<Op>...}; }
(std::make_index_sequence<std::variant_size_v<ControlMsg>>{});

}  // namespace

Bytes encode_control_message(const ControlMsg& message) {
  Bytes out;
  out.reserve(8);
  out.push_back(control_opcode(message));
  Writer w{out};
  // The layout table takes its message by reference; the writer only reads.
  std::visit([&](auto m) { fields(w, m); }, message);
  return out;
}

std::optional<ControlMsg> decode_control_message(ByteView message) {
  if (message.empty() || message[0] > kMaxControlOpcode) return std::nullopt;
  return kDecoders[message[0]](message.subspan(1));
}

}  // namespace drovane::protocol
