#pragma once
// In-memory pasteboard for tests. "Local" changes (a user copying something)
// go through the copy_* calls; the worker's own writes are recorded.
#include <functional>
#include <mutex>

#include "drovane/platform/pasteboard.h"

namespace drovane::platform::fake {

class FakePasteboard final : public Pasteboard {
 public:
  // What a local copy puts there; each bumps the change count.
  void copy_text(std::string text);
  void copy_image(PasteboardImage image);
  void copy_files(std::vector<std::string> paths);
  void clear();

  // Script.
  void set_string_error(std::optional<std::string> error);
  void set_writes_fail(bool fail);
  // Applied to an image when it is written, as a real pasteboard may change
  // pixels when it converts the image.
  void set_image_transform(std::function<void(PasteboardImage&)> transform);

  // Record.
  int writes() const;
  // How often the change count was read (a worker reads it once it has started).
  int change_count_reads() const;
  std::optional<std::string> current_text() const;
  std::optional<PasteboardImage> current_image() const;
  std::optional<std::vector<std::string>> current_files() const;

  int64_t pasteboard_change_count() override;
  bool has_file_urls() override;
  std::optional<std::vector<std::string>> read_pasteboard_file_urls() override;
  std::expected<std::string, std::string> read_pasteboard_string() override;
  std::optional<PasteboardImage> read_pasteboard_image() override;
  bool write_pasteboard_string(std::string_view text) override;
  bool write_pasteboard_image(const PasteboardImage& image) override;
  bool write_pasteboard_file_urls(const std::vector<std::string>& paths) override;

 private:
  void reset_locked();

  mutable std::mutex mu_;
  int64_t change_count_ = 0;
  std::optional<std::string> text_;
  std::optional<PasteboardImage> image_;
  std::optional<std::vector<std::string>> files_;
  std::optional<std::string> string_error_;
  bool writes_fail_ = false;
  std::function<void(PasteboardImage&)> transform_;
  int writes_ = 0;
  int count_reads_ = 0;
};

}  // namespace drovane::platform::fake
