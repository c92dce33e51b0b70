/*
 * Rewrites the colour signalling in H.264 SPS units so they declare full-range BT.601.
 * rewrite_sps_vui finds each SPS NAL in an Annex B access unit, removes emulation-prevention
 * bytes, and passes the RBSP to rewrite_sps_rbsp. That function parses with BitReader up to
 * vui_parameters_present_flag and through any VUI video signal type. write_rewritten_sps then
 * rebuilds the RBSP with BitWriter, copying untouched bit ranges and writing new signal fields.
 * The result is re-escaped and spliced back in place, and units that fail to parse or are already
 * correct stay byte-for-byte as they were.
 */
#include "drovane/codec/sps.h"

#include "drovane/codec/h264.h"

namespace drovane::codec {

// Reads most significant bit first and returns nullopt once every bit is consumed.
std::optional<uint32_t> BitReader::read_bit() {
  if (pos_ >= data_.size() * 8) return std::nullopt;
  uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
  ++pos_;
  return b;
}

// n of 0 returns 0 without reading, and n over 64 is refused. A failure part way leaves pos_ past
// the bits already read.
std::optional<uint64_t> BitReader::read_bits(unsigned n) {
  if (n > 64) return std::nullopt;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    auto b = read_bit();
    if (!b) return std::nullopt;
    v = (v << 1) | *b;
  }
  return v;
}

// ue(v): counts leading zeros, then reads that many bits, giving value = 2^zeros - 1 + rest. Bits
// 00111 give zeros=2 and rest=3, so the value is 6. 32 or more zeros are refused so the value fits
// uint32.
std::optional<uint32_t> BitReader::read_exp_golomb() {
  unsigned zeros = 0;
  for (;;) {
    auto b = read_bit();
    if (!b) return std::nullopt;
    if (*b) break;
    if (++zeros >= 32) return std::nullopt;
  }
  auto rest = read_bits(zeros);
  if (!rest) return std::nullopt;
  return static_cast<uint32_t>(((uint64_t{1} << zeros) - 1) + *rest);
}

// Odd codes map to positive values and even codes to negative ones: 5 gives 3, 6 gives -3, and 0
// gives 0.
std::optional<int64_t> BitReader::read_signed_exp_golomb() {
  auto k = read_exp_golomb();
  if (!k) return std::nullopt;
  const int64_t v = *k;
  return (v & 1) ? (v + 1) / 2 : -(v / 2);
}

// Starts a zeroed byte at each 8-bit boundary and sets bits most significant first, so an unfilled
// final byte is zero-padded.
void BitWriter::write_bit(uint32_t bit) {
  if (bits_ % 8 == 0) bytes_.push_back(0);
  if (bit & 1u) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
  ++bits_;
}

void BitWriter::write_bits(uint64_t value, unsigned n) {
  // Writes the low n bits of value, most significant first: (5, 3) writes 101.
  for (unsigned i = n; i-- > 0;) write_bit(static_cast<uint32_t>((value >> i) & 1u));
}

// Copies bits [from, to) in reader order, with to clamped to the data length; from >= to copies
// nothing.
void BitWriter::copy_bits(std::span<const uint8_t> data, size_t from, size_t to) {
  to = std::min(to, data.size() * 8);
  for (size_t i = from; i < to; ++i) write_bit((data[i / 8] >> (7 - i % 8)) & 1u);
}

// Drops each 03 that follows two or more zero bytes, so 00 00 03 01 becomes 00 00 01. The zero
// count restarts after a dropped byte.
std::vector<uint8_t> unescape_rbsp(std::span<const uint8_t> in) {
  std::vector<uint8_t> out;
  out.reserve(in.size());
  int zeros = 0;
  for (uint8_t b : in) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Inserts 03 before any byte from 00 to 03 that follows two zeros, so 00 00 01 becomes 00 00 03 01
// and the payload holds no start code.
std::vector<uint8_t> escape_rbsp(std::span<const uint8_t> in) {
  std::vector<uint8_t> out;
  out.reserve(in.size() + in.size() / 64 + 4);
  int zeros = 0;
  for (uint8_t b : in) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

namespace {

// Consumes one scaling list without keeping it. Deltas are read until next becomes 0; after that
// the remaining entries read nothing. The double modulo keeps next in 0..255 when the sum is
// negative.
bool skip_scaling_list(BitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      auto delta = r.read_signed_exp_golomb();
      if (!delta) return false;
      next = ((last + *delta) % 256 + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

// These are the profile_idc values whose SPS carries chroma_format_idc and the fields that follow
// it.
bool is_high_profile(uint64_t p) {
  switch (p) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// Each reads one syntax element past and says whether it was there.
bool skip_bits(BitReader& r, unsigned n) { return r.read_bits(n).has_value(); }
bool skip_ue(BitReader& r) { return r.read_exp_golomb().has_value(); }
bool skip_se(BitReader& r) { return r.read_signed_exp_golomb().has_value(); }
bool skip_flag(BitReader& r) { return r.read_bit().has_value(); }

// chroma_format_idc up to and with the scaling lists (high profiles only).
bool skip_high_profile_fields(BitReader& r) {
  const auto chroma_format = r.read_exp_golomb();
  if (!chroma_format) return false;
  if (*chroma_format == 3 && !skip_flag(r)) return false;  // separate_colour_plane_flag
  // bit_depth_luma_minus8, bit_depth_chroma_minus8, qpprime_y_zero_transform_bypass_flag
  if (!skip_ue(r) || !skip_ue(r) || !skip_flag(r)) return false;
  const auto scaling = r.read_bit();
  if (!scaling) return false;
  if (!*scaling) return true;
  // Chroma format 3 has 12 list flags and the others have 8; the first 6 lists hold 16 entries and
  // the rest hold 64.
  const int lists = *chroma_format == 3 ? 12 : 8;
  for (int i = 0; i < lists; ++i) {
    const auto present = r.read_bit();
    if (!present || (*present && !skip_scaling_list(r, i < 6 ? 16 : 64))) return false;
  }
  return true;
}

// pic_order_cnt_type and the fields that follow from it.
bool skip_pic_order_fields(BitReader& r) {
  const auto poc_type = r.read_exp_golomb();
  if (!poc_type) return false;
  if (*poc_type == 0) return skip_ue(r);  // log2_max_pic_order_cnt_lsb_minus4
  if (*poc_type != 1) return true;
  // delta_pic_order_always_zero_flag, offset_for_non_ref_pic, offset_for_top_to_bottom_field
  if (!skip_flag(r) || !skip_se(r) || !skip_se(r)) return false;
  const auto cycle = r.read_exp_golomb();
  // More than 255 offsets in the cycle is refused.
  if (!cycle || *cycle >= 256) return false;
  for (uint32_t i = 0; i < *cycle; ++i)
    if (!skip_se(r)) return false;
  return true;
}

// Everything of an SPS before vui_parameters_present_flag.
bool skip_to_vui_flag(BitReader& r) {
  const auto profile = r.read_bits(8);
  // constraint flags, level_idc, seq_parameter_set_id
  if (!profile || !skip_bits(r, 8) || !skip_bits(r, 8) || !skip_ue(r)) return false;
  if (is_high_profile(*profile) && !skip_high_profile_fields(r)) return false;
  if (!skip_ue(r) || !skip_pic_order_fields(r)) return false;  // log2_max_frame_num_minus4 first
  // max_num_ref_frames, gaps_in_frame_num_value_allowed_flag, pic_width_in_mbs_minus1,
  // pic_height_in_map_units_minus1
  if (!skip_ue(r) || !skip_flag(r) || !skip_ue(r) || !skip_ue(r)) return false;
  const auto frame_mbs_only = r.read_bit();
  if (!frame_mbs_only || (!*frame_mbs_only && !skip_flag(r))) return false;  // mb_adaptive_frame_field_flag
  if (!skip_flag(r)) return false;                                           // direct_8x8_inference_flag
  const auto cropping = r.read_bit();
  if (!cropping) return false;
  if (*cropping)
    for (int i = 0; i < 4; ++i)
      if (!skip_ue(r)) return false;
  return true;
}

// The RBSP stop bit: lowest set bit of the last non-zero byte.
std::optional<size_t> stop_bit_position(std::span<const uint8_t> rbsp) {
  size_t last = rbsp.size();
  while (last > 0 && rbsp[last - 1] == 0) --last;
  if (last == 0) return std::nullopt;
  // ctz gives the lowest set bit counted from the LSB, and 7 minus that is its offset in reader
  // order. A last non-zero byte of 0x80 at index 9 gives 72, while 0x01 there gives 79. All-zero
  // input has no stop bit.
  return (last - 1) * 8 + (7 - static_cast<size_t>(__builtin_ctz(rbsp[last - 1])));
}

// Where an existing VUI's video signal type lies: from its present flag up to
// the chroma location that follows it.
struct VuiSignalType {
  // Reader position of video_signal_type_present_flag.
  size_t begin = 0;
  // Position just after the colour description, or earlier if the signal type or colour
  // description is absent.
  size_t end = 0;
  bool already_right = false;  // full-range BT.601 as the rewrite would write it
};

// Reads the VUI from its first field (after vui_parameters_present_flag)
// through the video signal type.
std::optional<VuiSignalType> read_vui_signal_type(BitReader& r) {
  const auto aspect = r.read_bit();
  if (!aspect) return std::nullopt;
  if (*aspect) {
    const auto idc = r.read_bits(8);
    if (!idc || (*idc == 255 && (!skip_bits(r, 16) || !skip_bits(r, 16)))) return std::nullopt;  // sar width, height
  }
  const auto overscan = r.read_bit();
  if (!overscan || (*overscan && !skip_flag(r))) return std::nullopt;
  VuiSignalType t;
  t.begin = r.position();
  const auto signal = r.read_bit();
  if (!signal) return std::nullopt;
  if (*signal) {
    if (!skip_bits(r, 3)) return std::nullopt;  // video_format
    const auto full = r.read_bit();
    const auto colour = full ? r.read_bit() : std::nullopt;
    if (!colour) return std::nullopt;
    if (*colour) {
      const auto prim = r.read_bits(8);
      const auto transfer = prim ? r.read_bits(8) : std::nullopt;
      const auto matrix = transfer ? r.read_bits(8) : std::nullopt;
      if (!matrix) return std::nullopt;
      // Set only when a colour description is present, so a VUI without one is always rewritten.
      t.already_right = *full == 1 && *prim == 6 && *transfer == 6 && *matrix == 6;
    }
  }
  t.end = r.position();
  return t;
}

// The SPS with a video signal type of full-range BT.601 (video_format 5,
// primaries, transfer and matrix 6): an existing VUI keeps what comes before
// and after its signal type, a missing one is written with nothing else.
std::vector<uint8_t> write_rewritten_sps(std::span<const uint8_t> rbsp, size_t vui_flag,
                                         const std::optional<VuiSignalType>& vui, size_t stop_bit) {
  BitWriter w;
  // Everything before the VUI flag is copied bit for bit, and the flag is then forced to 1.
  w.copy_bits(rbsp, 0, vui_flag);
  w.write_bit(1);  // vui_parameters_present_flag
  if (vui) {
    w.copy_bits(rbsp, vui_flag + 1, vui->begin);  // aspect ratio and overscan as they were
  } else {
    w.write_bit(0);  // aspect_ratio_info_present_flag
    w.write_bit(0);  // overscan_info_present_flag
  }
  w.write_bit(1);      // video_signal_type_present_flag
  w.write_bits(5, 3);  // video_format: unspecified
  w.write_bit(1);      // video_full_range_flag
  w.write_bit(1);      // colour_description_present_flag
  w.write_bits(6, 8);
  w.write_bits(6, 8);
  w.write_bits(6, 8);
  if (vui) {
    // The original bits from the chroma location up to but not including the stop bit are kept;
    // the stop bit and padding are written again.
    w.copy_bits(rbsp, vui->end, stop_bit);  // chroma location, timing, HRD, restrictions
  } else {
    // A new VUI ends with six zero flags: chroma location, timing, NAL HRD, VCL HRD, pic struct
    // and bitstream restriction.
    w.write_bits(0, 6);
  }
  w.write_bit(1);  // rbsp_stop_one_bit
  return w.bytes();
}

}  // namespace

// Returns the rewritten RBSP. It returns nullopt when the SPS fails to parse, has no stop bit, its
// parsed fields run past the stop bit, or its VUI already declares full-range BT.601.
std::optional<std::vector<uint8_t>> rewrite_sps_rbsp(std::span<const uint8_t> rbsp) {
  BitReader r(rbsp);
  if (!skip_to_vui_flag(r)) return std::nullopt;
  const size_t vui_flag = r.position();
  const auto vui_present = r.read_bit();
  const auto stop_bit = stop_bit_position(rbsp);
  if (!vui_present || !stop_bit || *stop_bit < r.position()) return std::nullopt;
  std::optional<VuiSignalType> vui;
  if (*vui_present) {
    vui = read_vui_signal_type(r);
    if (!vui || vui->already_right || vui->end > *stop_bit) return std::nullopt;
  }
  return write_rewritten_sps(rbsp, vui_flag, vui, *stop_bit);
}

// Returns au with each rewritable SPS replaced. Every other NAL unit and start code is copied
// unchanged, and a plain copy is returned when nothing was rewritten.
std::vector<uint8_t> rewrite_sps_vui(std::span<const uint8_t> au) {
  const std::vector<size_t> starts = find_start_codes(au);
  struct Replacement {
    size_t begin, end;
    std::vector<uint8_t> unit;
  };
  std::vector<Replacement> reps;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k] + 3;
    size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
    while (end > begin && au[end - 1] == 0) --end;
    if (end <= begin) continue;
    const uint8_t header = au[begin];
    // Only NAL type 7 (SPS) is rewritten, and its header byte is kept as it is.
    if ((header & 31) != 7) continue;
    const auto rbsp = unescape_rbsp(au.subspan(begin + 1, end - begin - 1));
    auto fixed = rewrite_sps_rbsp(rbsp);
    if (!fixed) continue;
    std::vector<uint8_t> unit{header};
    const auto escaped = escape_rbsp(*fixed);
    unit.insert(unit.end(), escaped.begin(), escaped.end());
    reps.push_back({begin, end, std::move(unit)});
  }
  if (reps.empty()) return {au.begin(), au.end()};
  std::vector<uint8_t> out;
  out.reserve(au.size() + 16);
  size_t at = 0;
  // Replacements are in stream order and do not overlap, so copying each gap and then its new unit
  // rebuilds the access unit.
  for (auto& r : reps) {
    out.insert(out.end(), au.begin() + at, au.begin() + r.begin);
    out.insert(out.end(), r.unit.begin(), r.unit.end());
    at = r.end;
  }
  out.insert(out.end(), au.begin() + at, au.end());
  return out;
}

}  // namespace drovane::codec
