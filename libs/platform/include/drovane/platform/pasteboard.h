#pragma once
// The general pasteboard as the clipboard worker sees it: a change count that
// moves whenever anyone (this process included) puts something new on it,
// file URLs, a string and an image, and writes that replace the contents.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::platform {

// 8-bit RGBA, not premultiplied, rows packed (width * 4 bytes per row).
struct PasteboardImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const PasteboardImage&) const = default;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Moves on every change of the contents, including this process's own
  // writes, which are counted before the write returns.
  virtual int64_t pasteboard_change_count() = 0;

  // Whether the pasteboard holds at least one file URL.
  virtual bool has_file_urls() = 0;
  // The file-system paths of the file URLs; nothing when there are none.
  virtual std::optional<std::vector<std::string>> read_pasteboard_file_urls() = 0;
  // The string; empty when there is none, an error text when it could not be read.
  virtual std::expected<std::string, std::string> read_pasteboard_string() = 0;
  // The image decoded to RGBA; nothing when there is none or it cannot be decoded.
  virtual std::optional<PasteboardImage> read_pasteboard_image() = 0;

  // Each replaces the whole contents; false when the write failed.
  virtual bool write_pasteboard_string(std::string_view text) = 0;
  virtual bool write_pasteboard_image(const PasteboardImage& image) = 0;
  virtual bool write_pasteboard_file_urls(const std::vector<std::string>& paths) = 0;
};

// The system's general pasteboard (on X11: the CLIPBOARD selection of
// $DISPLAY). An error text when it cannot be had.
std::expected<std::unique_ptr<Pasteboard>, std::string> open_general_pasteboard();

}  // namespace drovane::platform
