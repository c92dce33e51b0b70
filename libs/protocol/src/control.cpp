#include "drovane/protocol/control.h"

#include <algorithm>
#include <type_traits>

namespace drovane::protocol {

namespace {

void encode_fields(Bytes&, const RequestKeyFrame&) {}
void encode_fields(Bytes& b, const SetBitrate& m) { write_u32_be(b, m.bits_per_second); }
void encode_fields(Bytes& b, const SetFrameRate& m) { write_u16_be(b, m.frames_per_second); }
void encode_fields(Bytes& b, const ControlOp3& m) {
  write_u16_be(b, m.first);
  write_u16_be(b, m.second);
}
void encode_fields(Bytes& b, const ControlOp4& m) {
  write_u16_be(b, m.first);
  write_u16_be(b, m.second);
  write_u8(b, m.third);
  write_u8(b, m.fourth);
}
void encode_fields(Bytes&, const ControlOp5&) {}
void encode_fields(Bytes& b, const ControlOp6& m) { write_u8(b, m.value); }
void encode_fields(Bytes&, const ListDisplays&) {}
void encode_fields(Bytes& b, const DisplayList& m) {
  size_t n = std::min<size_t>(m.entries.size(), 255);
  write_u8(b, m.current);
  write_u8(b, static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const auto& e = m.entries[i];
    write_u8(b, e.index);
    write_u16_be(b, e.width);
    write_u16_be(b, e.height);
    write_u8(b, e.primary);
  }
}
void encode_fields(Bytes& b, const AgentIdentity& m) {
  write_u32_be(b, m.channel);
  write_u16len_string_bytecut(b, m.agent_id);
  write_u16len_string_bytecut(b, m.controller);
}
void encode_fields(Bytes& b, const ControlOp10& m) { write_u8(b, m.value ? 1 : 0); }
void encode_fields(Bytes&, const SessionEnd&) {}
void encode_fields(Bytes& b, const SetAudio& m) { write_u8(b, m.enabled ? 1 : 0); }
void encode_fields(Bytes& b, const ControlOp13& m) { write_u8(b, m.value ? 1 : 0); }
void encode_fields(Bytes& b, const ControlOp14& m) {
  write_u8(b, m.flag ? 1 : 0);
  write_u16len_string_bytecut(b, m.text);
}
void encode_fields(Bytes& b, const ControlOp15& m) { write_u16_be(b, m.value); }
void encode_fields(Bytes& b, const ControlOp16& m) {
  write_u8(b, m.kind);
  write_u16_be(b, m.first);
  write_u16_be(b, m.second);
  write_u32len_bytes(b, ByteView(m.data));
}
void encode_fields(Bytes& b, const ControlOp17& m) { write_u8(b, m.value); }
void encode_fields(Bytes& b, const ControlOp18& m) {
  write_u8(b, m.first ? 1 : 0);
  write_u8(b, m.second ? 1 : 0);
}
void encode_fields(Bytes& b, const ControlOp19& m) { write_u8(b, m.value); }
void encode_fields(Bytes& b, const ControlOp20& m) { write_u8(b, m.value ? 1 : 0); }
void encode_fields(Bytes& b, const ControlOp21& m) {
  write_u8(b, m.first);
  write_u8(b, m.second);
}
void encode_fields(Bytes&, const ControlOp22&) {}
void encode_fields(Bytes&, const ControlOp23&) {}
void encode_fields(Bytes& b, const ControlOp24& m) {
  write_u16len_string_capped(b, m.first, kOp24FirstTextMax);
  write_u16len_string_capped(b, m.second, kOp24SecondTextMax);
}

}  // namespace

Bytes encode_control_message(const ControlMsg& message) {
  Bytes out;
  out.reserve(8);
  out.push_back(control_opcode(message));
  std::visit([&](const auto& m) { encode_fields(out, m); }, message);
  return out;
}

std::optional<ControlMsg> decode_control_message(ByteView message) {
  if (message.empty()) return std::nullopt;
  const uint8_t op = message[0];
  const ByteView p = message.subspan(1);
  ReadCursor c(p);

  switch (op) {
    case 0: return RequestKeyFrame{};
    case 1: {
      auto v = read_u32_be(c);
      if (!v) return std::nullopt;
      return SetBitrate{*v};
    }
    case 2: {
      auto v = read_u16_be(c);
      if (!v) return std::nullopt;
      return SetFrameRate{*v};
    }
    case 3: {
      auto a = read_u16_be(c);
      auto b = read_u16_be(c);
      if (!a || !b) return std::nullopt;
      return ControlOp3{*a, *b};
    }
    case 4: {
      auto a = read_u16_be(c);
      auto b = read_u16_be(c);
      auto d = read_u8(c);
      if (!a || !b || !d) return std::nullopt;
      return ControlOp4{*a, *b, *d, read_u8(c).value_or(0)};
    }
    case 5: return ControlOp5{};
    case 6: {
      auto v = read_u8(c);
      if (!v) return std::nullopt;
      return ControlOp6{*v};
    }
    case 7: return ListDisplays{};
    case 8: {
      auto current = read_u8(c);
      auto count = read_u8(c);
      if (!current || !count) return std::nullopt;
      if (c.remaining() < size_t{*count} * 6) return std::nullopt;
      DisplayList list{*current, {}};
      list.entries.reserve(*count);
      for (unsigned i = 0; i < *count; ++i) {
        DisplayEntry e;
        e.index = *read_u8(c);
        e.width = *read_u16_be(c);
        e.height = *read_u16_be(c);
        e.primary = *read_u8(c);
        list.entries.push_back(e);
      }
      return list;
    }
    case 9: {
      auto channel = read_u32_be(c);
      if (!channel) return std::nullopt;
      size_t pos = c.pos;
      AgentIdentity id;
      id.channel = *channel;
      id.agent_id = read_u16len_string_lenient(p, pos);
      id.controller = read_u16len_string_lenient(p, pos);
      return id;
    }
    case 10: {
      auto v = read_bool(c);
      if (!v) return std::nullopt;
      return ControlOp10{*v};
    }
    case 11: return SessionEnd{};
    case 12: {
      auto v = read_bool(c);
      if (!v) return std::nullopt;
      return SetAudio{*v};
    }
    case 13: {
      auto v = read_bool(c);
      if (!v) return std::nullopt;
      return ControlOp13{*v};
    }
    case 14: {
      auto flag = read_bool(c);
      if (!flag) return std::nullopt;
      size_t pos = c.pos;
      return ControlOp14{*flag, read_u16len_string_lenient(p, pos)};
    }
    case 15: {
      auto v = read_u16_be(c);
      if (!v) return std::nullopt;
      return ControlOp15{*v};
    }
    case 16: {
      auto kind = read_u8(c);
      auto a = read_u16_be(c);
      auto b = read_u16_be(c);
      if (!kind || !a || !b) return std::nullopt;
      auto data = read_u32len_slice(c);
      if (!data) return std::nullopt;
      return ControlOp16{*kind, *a, *b, std::move(*data)};
    }
    case 17: {
      auto v = read_u8(c);
      if (!v) return std::nullopt;
      return ControlOp17{*v};
    }
    case 18: {
      auto a = read_bool(c);
      if (!a) return std::nullopt;
      return ControlOp18{*a, read_bool(c).value_or(false)};
    }
    case 19: {
      auto v = read_u8(c);
      if (!v) return std::nullopt;
      return ControlOp19{*v};
    }
    case 20: {
      auto v = read_bool(c);
      if (!v) return std::nullopt;
      return ControlOp20{*v};
    }
    case 21: {
      auto a = read_u8(c);
      auto b = read_u8(c);
      if (!a || !b) return std::nullopt;
      return ControlOp21{*a, *b};
    }
    case 22: return ControlOp22{};
    case 23: return ControlOp23{};
    case 24: {
      // Each text has a cap on the wire; a longer one is not this layout.
      size_t pos = 0;
      auto first = read_u16len_string(p, pos);
      if (!first || pos - 2 > kOp24FirstTextMax) return std::nullopt;
      const size_t second_at = pos;
      auto second = read_u16len_string(p, pos);
      if (!second || pos - second_at - 2 > kOp24SecondTextMax) return std::nullopt;
      return ControlOp24{std::move(*first), std::move(*second)};
    }
    default: return std::nullopt;
  }
}

}  // namespace drovane::protocol
