#include "drovane/protocol/file_msg.h"

#include <type_traits>

namespace drovane::protocol {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= n; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  bool u8(uint8_t& v) {
    if (b_.size() - pos_ < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u32(uint32_t& v) {
    if (b_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b_[pos_++];
    return true;
  }
  bool u64(uint64_t& v) {
    if (b_.size() - pos_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b_[pos_++];
    return true;
  }
  bool boolean(bool& v) {
    uint8_t x;
    if (!u8(x)) return false;
    v = x != 0;
    return true;
  }
  bool bytes(std::vector<uint8_t>& v) {
    uint32_t n;
    if (!u32(n) || b_.size() - pos_ < n) return false;
    v.assign(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return true;
  }
  bool str(std::string& v) {
    uint32_t n;
    if (!u32(n) || b_.size() - pos_ < n) return false;
    auto s = b_.subspan(pos_, n);
    if (!valid_utf8(s)) return false;
    v.assign(reinterpret_cast<const char*>(s.data()), s.size());
    pos_ += n;
    return true;
  }
  size_t remaining() const { return b_.size() - pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

class Writer {
 public:
  std::vector<uint8_t> out;
  void u8(uint8_t v) { out.push_back(v); }
  void u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
  void u64(uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
  void bytes(std::span<const uint8_t> b) {
    u32(static_cast<uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  void str(const std::string& s) {
    bytes(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

using namespace file;

void write_body(Writer& w, const FileBody& body) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ListDir> || std::is_same_v<T, Download> ||
                      std::is_same_v<T, Delete> || std::is_same_v<T, MakeFolder> ||
                      std::is_same_v<T, OpenFolder>) {
          w.str(m.path);
        } else if constexpr (std::is_same_v<T, DirListing>) {
          w.u32(static_cast<uint32_t>(m.entries.size()));
          for (const auto& e : m.entries) {
            w.str(e.name);
            w.u8(e.folder ? 1 : 0);
            w.u64(e.size);
            w.u64(e.modified);
          }
        } else if constexpr (std::is_same_v<T, UploadBegin>) {
          w.str(m.path);
          w.u64(m.size);
        } else if constexpr (std::is_same_v<T, DownloadBegin>) {
          w.u64(m.size);
        } else if constexpr (std::is_same_v<T, Chunk>) {
          w.u32(m.index);
          w.bytes(m.data);
        } else if constexpr (std::is_same_v<T, ChunkAck>) {
          w.u32(m.index);
        } else if constexpr (std::is_same_v<T, ErrorText>) {
          w.str(m.text);
        } else if constexpr (std::is_same_v<T, Roots>) {
          w.u32(static_cast<uint32_t>(m.roots.size()));
          for (const auto& r : m.roots) w.str(r);
        } else if constexpr (std::is_same_v<T, Rename>) {
          w.str(m.path);
          w.str(m.new_name);
        } else if constexpr (std::is_same_v<T, Move> || std::is_same_v<T, Copy>) {
          w.str(m.from);
          w.str(m.to);
        } else if constexpr (std::is_same_v<T, UserFolder>) {
          w.u8(m.kind);
        } else if constexpr (std::is_same_v<T, UserFolderPath>) {
          w.u8(m.kind);
          w.str(m.path);
        } else {
          static_assert(std::is_same_v<T, TransferEnd> || std::is_same_v<T, ListRoots> ||
                        std::is_same_v<T, Done>);
        }
      },
      body);
}

// Builds the alternative at compile-time index I from the reader.
template <size_t I>
std::optional<FileBody> read_alternative(Reader& r) {
  using T = std::variant_alternative_t<I, FileBody>;
  T m;
  bool ok = true;
  if constexpr (std::is_same_v<T, ListDir> || std::is_same_v<T, Download> ||
                std::is_same_v<T, Delete> || std::is_same_v<T, MakeFolder> ||
                std::is_same_v<T, OpenFolder>) {
    ok = r.str(m.path);
  } else if constexpr (std::is_same_v<T, DirListing>) {
    uint32_t n;
    ok = r.u32(n);
    // Every entry takes at least 21 bytes, so a count the message cannot hold
    // never reserves memory.
    if (ok) m.entries.reserve(std::min<size_t>(n, r.remaining() / 21));
    for (uint32_t i = 0; ok && i < n; ++i) {
      ListingEntry e;
      ok = r.str(e.name) && r.boolean(e.folder) && r.u64(e.size) && r.u64(e.modified);
      if (ok) m.entries.push_back(std::move(e));
    }
  } else if constexpr (std::is_same_v<T, UploadBegin>) {
    ok = r.str(m.path) && r.u64(m.size);
  } else if constexpr (std::is_same_v<T, DownloadBegin>) {
    ok = r.u64(m.size);
  } else if constexpr (std::is_same_v<T, Chunk>) {
    ok = r.u32(m.index) && r.bytes(m.data);
  } else if constexpr (std::is_same_v<T, ChunkAck>) {
    ok = r.u32(m.index);
  } else if constexpr (std::is_same_v<T, ErrorText>) {
    ok = r.str(m.text);
  } else if constexpr (std::is_same_v<T, Roots>) {
    uint32_t n;
    ok = r.u32(n);
    if (ok) m.roots.reserve(std::min<size_t>(n, r.remaining() / 4));
    for (uint32_t i = 0; ok && i < n; ++i) {
      std::string s;
      ok = r.str(s);
      if (ok) m.roots.push_back(std::move(s));
    }
  } else if constexpr (std::is_same_v<T, Rename>) {
    ok = r.str(m.path) && r.str(m.new_name);
  } else if constexpr (std::is_same_v<T, Move> || std::is_same_v<T, Copy>) {
    ok = r.str(m.from) && r.str(m.to);
  } else if constexpr (std::is_same_v<T, UserFolder>) {
    ok = r.u8(m.kind) && m.kind <= kMaxUserFolderKind;
  } else if constexpr (std::is_same_v<T, UserFolderPath>) {
    ok = r.u8(m.kind) && m.kind <= kMaxUserFolderKind && r.str(m.path);
  }
  if (!ok) return std::nullopt;
  return FileBody(std::in_place_index<I>, std::move(m));
}

template <size_t... I>
std::optional<FileBody> read_body(uint8_t tag, Reader& r, std::index_sequence<I...>) {
  std::optional<FileBody> out;
  ((tag == I ? (out = read_alternative<I>(r), true) : false) || ...);
  return out;
}

}  // namespace

std::vector<uint8_t> encode_file_message(const FileMessage& message) {
  Writer w;
  w.u8(message.tag());
  w.u32(message.request_id);
  write_body(w, message.body);
  return std::move(w.out);
}

std::optional<FileMessage> decode_file_message(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  uint8_t tag;
  uint32_t id;
  if (!r.u8(tag) || tag >= std::variant_size_v<FileBody> || !r.u32(id)) return std::nullopt;
  auto body = read_body(tag, r, std::make_index_sequence<std::variant_size_v<FileBody>>{});
  if (!body) return std::nullopt;
  return FileMessage{id, std::move(*body)};
}

}  // namespace drovane::protocol
