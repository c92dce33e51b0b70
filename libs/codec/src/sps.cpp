#include "drovane/codec/sps.h"

#include "drovane/codec/h264.h"

namespace drovane::codec {

std::optional<uint32_t> BitReader::read_bit() {
  if (pos_ >= data_.size() * 8) return std::nullopt;
  uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
  ++pos_;
  return b;
}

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

std::optional<int64_t> BitReader::read_signed_exp_golomb() {
  auto k = read_exp_golomb();
  if (!k) return std::nullopt;
  const int64_t v = *k;
  return (v & 1) ? (v + 1) / 2 : -(v / 2);
}

void BitWriter::write_bit(uint32_t bit) {
  if (bits_ % 8 == 0) bytes_.push_back(0);
  if (bit & 1u) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
  ++bits_;
}

void BitWriter::write_bits(uint64_t value, unsigned n) {
  for (unsigned i = n; i-- > 0;) write_bit(static_cast<uint32_t>((value >> i) & 1u));
}

void BitWriter::copy_bits(std::span<const uint8_t> data, size_t from, size_t to) {
  to = std::min(to, data.size() * 8);
  for (size_t i = from; i < to; ++i) write_bit((data[i / 8] >> (7 - i % 8)) & 1u);
}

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

}  // namespace

std::optional<std::vector<uint8_t>> rewrite_sps_rbsp(std::span<const uint8_t> rbsp) {
  BitReader r(rbsp);
#define NEED(x) \
  if (!(x)) return std::nullopt
  auto profile = r.read_bits(8);
  NEED(profile);
  NEED(r.read_bits(8));       // constraint flags
  NEED(r.read_bits(8));       // level_idc
  NEED(r.read_exp_golomb());  // seq_parameter_set_id
  if (is_high_profile(*profile)) {
    auto chroma_format = r.read_exp_golomb();
    NEED(chroma_format);
    if (*chroma_format == 3) NEED(r.read_bit());  // separate_colour_plane_flag
    NEED(r.read_exp_golomb());                    // bit_depth_luma_minus8
    NEED(r.read_exp_golomb());                    // bit_depth_chroma_minus8
    NEED(r.read_bit());                           // qpprime_y_zero_transform_bypass_flag
    auto scaling = r.read_bit();
    NEED(scaling);
    if (*scaling) {
      const int lists = *chroma_format == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        auto present = r.read_bit();
        NEED(present);
        if (*present) NEED(skip_scaling_list(r, i < 6 ? 16 : 64));
      }
    }
  }
  NEED(r.read_exp_golomb());  // log2_max_frame_num_minus4
  auto poc_type = r.read_exp_golomb();
  NEED(poc_type);
  if (*poc_type == 0) {
    NEED(r.read_exp_golomb());  // log2_max_pic_order_cnt_lsb_minus4
  } else if (*poc_type == 1) {
    NEED(r.read_bit());  // delta_pic_order_always_zero_flag
    NEED(r.read_signed_exp_golomb());
    NEED(r.read_signed_exp_golomb());
    auto cycle = r.read_exp_golomb();
    NEED(cycle);
    NEED(*cycle < 256);
    for (uint32_t i = 0; i < *cycle; ++i) NEED(r.read_signed_exp_golomb());
  }
  NEED(r.read_exp_golomb());  // max_num_ref_frames
  NEED(r.read_bit());         // gaps_in_frame_num_value_allowed_flag
  NEED(r.read_exp_golomb());  // pic_width_in_mbs_minus1
  NEED(r.read_exp_golomb());  // pic_height_in_map_units_minus1
  auto frame_mbs_only = r.read_bit();
  NEED(frame_mbs_only);
  if (!*frame_mbs_only) NEED(r.read_bit());  // mb_adaptive_frame_field_flag
  NEED(r.read_bit());                        // direct_8x8_inference_flag
  auto cropping = r.read_bit();
  NEED(cropping);
  if (*cropping)
    for (int i = 0; i < 4; ++i) NEED(r.read_exp_golomb());

  const size_t a = r.position();
  auto vui = r.read_bit();
  NEED(vui);

  // The RBSP stop bit: lowest set bit of the last non-zero byte.
  size_t last = rbsp.size();
  while (last > 0 && rbsp[last - 1] == 0) --last;
  NEED(last > 0);
  const uint8_t lb = rbsp[last - 1];
  const size_t p = (last - 1) * 8 + (7 - static_cast<size_t>(__builtin_ctz(lb)));
  NEED(p >= r.position());

  size_t n = 0, c = 0;
  if (*vui) {
    auto aspect = r.read_bit();
    NEED(aspect);
    if (*aspect) {
      auto idc = r.read_bits(8);
      NEED(idc);
      if (*idc == 255) {
        NEED(r.read_bits(16));
        NEED(r.read_bits(16));
      }
    }
    auto overscan = r.read_bit();
    NEED(overscan);
    if (*overscan) NEED(r.read_bit());
    n = r.position();
    auto signal = r.read_bit();
    NEED(signal);
    bool already_right = false;
    if (*signal) {
      NEED(r.read_bits(3));  // video_format
      auto full = r.read_bit();
      NEED(full);
      auto colour = r.read_bit();
      NEED(colour);
      if (*colour) {
        auto prim = r.read_bits(8);
        NEED(prim);
        auto transfer = r.read_bits(8);
        NEED(transfer);
        auto matrix = r.read_bits(8);
        NEED(matrix);
        already_right = *full == 1 && *prim == 6 && *transfer == 6 && *matrix == 6;
      }
    }
    c = r.position();
    if (already_right) return std::nullopt;
    NEED(c <= p);
  }
#undef NEED

  BitWriter w;
  w.copy_bits(rbsp, 0, a);
  w.write_bit(1);  // vui_parameters_present_flag
  if (*vui) {
    w.copy_bits(rbsp, a + 1, n);  // aspect ratio and overscan as they were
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
  if (*vui) {
    w.copy_bits(rbsp, c, p);  // chroma location, timing, HRD, restrictions
  } else {
    w.write_bits(0, 6);
  }
  w.write_bit(1);  // rbsp_stop_one_bit
  return w.bytes();
}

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
  for (auto& r : reps) {
    out.insert(out.end(), au.begin() + at, au.begin() + r.begin);
    out.insert(out.end(), r.unit.begin(), r.unit.end());
    at = r.end;
  }
  out.insert(out.end(), au.begin() + at, au.end());
  return out;
}

}  // namespace drovane::codec
