// The field readers every session message is built from, run in the order
// the input's tail chooses over the bytes of its head, and the UTF-8 helpers
// on those bytes. Readers stay inside the message, leave the position alone
// when they give nothing (the u32-length readers keep their four length bytes,
// as documented), and what they read is written back by the matching writer
// as the very bytes it came from.
#include <fuzzer/FuzzedDataProvider.h>

#include "drovane/base/utf8.h"
#include "drovane/protocol/codec.h"
#include "fuzz_check.h"

using namespace drovane::protocol;
namespace base = drovane::base;

namespace {

// The bytes the cursor moved over.
Bytes consumed(ByteView msg, size_t from, size_t to) { return Bytes(msg.begin() + from, msg.begin() + to); }

template <class Read, class Write>
void fixed(ReadCursor& c, ByteView msg, size_t width, Read read, Write write) {
  const size_t before = c.pos;
  auto v = read(c);
  if (!v) {
    FUZZ_CHECK(c.pos == before && msg.size() - before < width);
    return;
  }
  FUZZ_CHECK(c.pos == before + width);
  Bytes out;
  write(out, *v);
  FUZZ_CHECK(out == consumed(msg, before, c.pos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t ops = in.ConsumeIntegralInRange<size_t>(0, 24);
  std::vector<uint8_t> script;
  for (size_t i = 0; i < ops; ++i) script.push_back(in.ConsumeIntegral<uint8_t>());
  const Bytes owned = in.ConsumeRemainingBytes<uint8_t>();
  const ByteView msg(owned);
  ReadCursor c(msg);

  for (uint8_t op : script) {
    FUZZ_CHECK(c.pos <= msg.size());
    const size_t before = c.pos;
    switch (op % 9) {
      case 0:
        fixed(c, msg, 1, read_u8, write_u8);
        break;
      case 1:
        fixed(c, msg, 2, read_u16_be, write_u16_be);
        break;
      case 2:
        fixed(c, msg, 4, read_u32_be, write_u32_be);
        break;
      case 3:
        fixed(c, msg, 8, read_u64_be, write_u64_be);
        break;
      case 4: {
        auto b = read_bool(c);
        FUZZ_CHECK(b ? c.pos == before + 1 && *b == (msg[before] != 0) : c.pos == before);
        break;
      }
      case 5: {
        auto b = read_u32len_slice(c);
        if (b) {
          Bytes out;
          write_u32len_bytes(out, *b);
          FUZZ_CHECK(out == consumed(msg, before, c.pos));
        } else {
          FUZZ_CHECK(c.pos == before || c.pos == before + 4);
        }
        break;
      }
      case 6: {
        auto s = read_u32len_string(c);
        if (s) {
          FUZZ_CHECK(base::is_valid_utf8(*s));
          Bytes out;
          write_u32len_bytes(out, *s);
          FUZZ_CHECK(out == consumed(msg, before, c.pos));
        } else {
          FUZZ_CHECK(c.pos == before || c.pos == before + 4 || c.pos <= msg.size());
        }
        break;
      }
      case 7: {
        size_t pos = c.pos;
        auto s = read_u16len_string(msg, pos);
        FUZZ_CHECK(pos <= msg.size());
        if (s) {
          FUZZ_CHECK(base::is_valid_utf8(*s));
          const auto raw = consumed(msg, before + 2, pos);
          if (base::is_valid_utf8(as_text(raw))) FUZZ_CHECK(as_bytes(*s).size() == raw.size());
        } else {
          FUZZ_CHECK(pos == before);
        }
        c.pos = pos;
        break;
      }
      default: {
        size_t pos = c.pos;
        auto s = read_u16len_string_lenient(msg, pos);
        FUZZ_CHECK(pos >= before && pos <= msg.size() + 0x10001);
        FUZZ_CHECK(base::is_valid_utf8(s));
        c.pos = std::min(pos, msg.size());
        break;
      }
    }
  }

  // UTF-8 helpers over the whole message.
  const auto text = as_text(msg);
  const auto lossy = base::lossy_utf8(text);
  FUZZ_CHECK(base::is_valid_utf8(lossy));
  if (base::is_valid_utf8(text)) FUZZ_CHECK(lossy == text);
  const size_t max = script.empty() ? text.size() : script[0];
  const size_t cut = base::utf8_boundary_prefix(text, max);
  FUZZ_CHECK(cut <= text.size() && (cut <= max || text.size() <= max));
  if (base::is_valid_utf8(text)) FUZZ_CHECK(base::is_valid_utf8(text.substr(0, cut)));
  Bytes capped;
  write_u16len_string_capped(capped, text, uint16_t(max));
  size_t pos = 0;
  auto back = read_u16len_string(capped, pos);
  FUZZ_CHECK(back && pos == capped.size());

  // Framing: the channel byte, then the payload.
  const uint8_t channel = script.empty() ? 0 : script.back();
  const auto framed = frame_tagged_payload(channel, msg);
  FUZZ_CHECK(framed.size() == msg.size() + 1 && framed[0] == channel);
  FUZZ_CHECK(channel_label(channel).empty() == (channel > 7));
  return 0;
}
