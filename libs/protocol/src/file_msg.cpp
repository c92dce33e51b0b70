/*
 * Encodes and decodes file-channel messages. Each message is a tag byte, a big-endian u32 request
 * id, and then the body fields of the FileBody alternative the tag selects. write_body and
 * read_alternative lay out every alternative's fields in the same order, so a change to one must
 * be mirrored in the other. decode_file_message checks the tag range, and read_body then turns the
 * runtime tag into the compile-time alternative index. Texts are u32-length UTF-8, and bytes after
 * the last field are ignored.
 */
#include "drovane/protocol/file_msg.h"

#include <algorithm>
#include <type_traits>

#include "drovane/protocol/codec.h"

namespace drovane::protocol {
namespace {

// Thin adapters over the shared field readers so that each tag's decoder reads
// as a chain of fields.
class Reader {
 public:
  explicit Reader(ByteView b) : c_(b) {}

  // Assigns only on success, so a failed read leaves the target untouched.
  template <typename T>
  static bool take(std::optional<T> got, T& v) {
    if (!got) return false;
    v = std::move(*got);
    return true;
  }
  bool u8(uint8_t& v) { return take(read_u8(c_), v); }
  bool u32(uint32_t& v) { return take(read_u32_be(c_), v); }
  bool u64(uint64_t& v) { return take(read_u64_be(c_), v); }
  bool boolean(bool& v) { return take(read_bool(c_), v); }
  bool bytes(std::vector<uint8_t>& v) { return take(read_u32len_slice(c_), v); }
  // Refuses invalid UTF-8 as well as short data.
  bool str(std::string& v) { return take(read_u32len_string(c_), v); }
  size_t remaining() const { return c_.remaining(); }

 private:
  ReadCursor c_;
};

class Writer {
 public:
  Bytes out;
  void u8(uint8_t v) { write_u8(out, v); }
  void u32(uint32_t v) { write_u32_be(out, v); }
  void u64(uint64_t v) { write_u64_be(out, v); }
  void bytes(ByteView b) { write_u32len_bytes(out, b); }
  // Writes the text's bytes as they are, without checking them as UTF-8.
  void str(const std::string& s) { write_u32len_bytes(out, std::string_view(s)); }
};

using namespace file;

void write_body(Writer& w, const FileBody& body) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // These five messages share one layout: a single path.
        if constexpr (std::is_same_v<T, ListDir> || std::is_same_v<T, Download> || std::is_same_v<T, Delete> ||
                      std::is_same_v<T, MakeFolder> || std::is_same_v<T, OpenFolder>) {
          w.str(m.path);
        } else if constexpr (std::is_same_v<T, DirListing>) {
          w.u32(static_cast<uint32_t>(m.entries.size()));
          for (const auto& e : m.entries) {
            w.str(e.name);
            // Written as 1 or 0, but the reader takes any nonzero byte as true.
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
          // Only bodiless alternatives reach this branch. A new alternative with no branch above
          // fails to compile here.
          static_assert(std::is_same_v<T, TransferEnd> || std::is_same_v<T, ListRoots> || std::is_same_v<T, Done>);
        }
      },
      body);
}

// Builds the alternative at compile-time index I from the reader.
template <size_t I>
std::optional<FileBody> read_alternative(Reader& r) {
  using T = std::variant_alternative_t<I, FileBody>;
  // Bodiless alternatives perform no reads, so `ok` stays true and they decode from just the tag
  // and id.
  T m;
  bool ok = true;
  if constexpr (std::is_same_v<T, ListDir> || std::is_same_v<T, Download> || std::is_same_v<T, Delete> ||
                std::is_same_v<T, MakeFolder> || std::is_same_v<T, OpenFolder>) {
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
    // Each root takes at least its four length bytes, so the reservation is capped by what the
    // message can hold.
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
    // A kind above kMaxUserFolderKind refuses the message.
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
  (void)((tag == I ? (out = read_alternative<I>(r), true) : false) || ...);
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
  // The tag is range-checked before the id is read, so an unknown tag is refused even when the id
  // is complete.
  if (!r.u8(tag) || tag >= std::variant_size_v<FileBody> || !r.u32(id)) return std::nullopt;
  auto body = read_body(tag, r, std::make_index_sequence<std::variant_size_v<FileBody>>{});
  if (!body) return std::nullopt;
  return FileMessage{id, std::move(*body)};
}

}  // namespace drovane::protocol
