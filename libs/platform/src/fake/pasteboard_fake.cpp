/*
 * An in-memory pasteboard that holds at most one of text, image or file list, since every write
 * replaces the whole contents. Test-side copy_* calls and the interface's write_* calls both clear
 * the contents and advance the change count through reset_locked, but only write_* calls obey the
 * scripted write failure and count in writes(). All state sits behind one mutex.
 */
#include "drovane/platform/fake/pasteboard.h"

namespace drovane::platform::fake {

// Caller holds mu_. The count advances even when the contents were already empty, so clear() on an
// empty pasteboard still counts as a change.
void FakePasteboard::reset_locked() {
  text_.reset();
  image_.reset();
  files_.reset();
  ++change_count_;
}

void FakePasteboard::copy_text(std::string text) {
  std::lock_guard lk(mu_);
  reset_locked();
  text_ = std::move(text);
}

void FakePasteboard::copy_image(PasteboardImage image) {
  std::lock_guard lk(mu_);
  reset_locked();
  image_ = std::move(image);
}

void FakePasteboard::copy_files(std::vector<std::string> paths) {
  std::lock_guard lk(mu_);
  reset_locked();
  files_ = std::move(paths);
}

void FakePasteboard::clear() {
  std::lock_guard lk(mu_);
  reset_locked();
}

void FakePasteboard::set_string_error(std::optional<std::string> error) {
  std::lock_guard lk(mu_);
  string_error_ = std::move(error);
}

void FakePasteboard::set_writes_fail(bool fail) {
  std::lock_guard lk(mu_);
  writes_fail_ = fail;
}

void FakePasteboard::set_image_transform(std::function<void(PasteboardImage&)> transform) {
  std::lock_guard lk(mu_);
  transform_ = std::move(transform);
}

int FakePasteboard::writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

std::optional<std::string> FakePasteboard::current_text() const {
  std::lock_guard lk(mu_);
  return text_;
}

std::optional<PasteboardImage> FakePasteboard::current_image() const {
  std::lock_guard lk(mu_);
  return image_;
}

std::optional<std::vector<std::string>> FakePasteboard::current_files() const {
  std::lock_guard lk(mu_);
  return files_;
}

// Each read is counted, so tests can check how often the pasteboard was polled.
int64_t FakePasteboard::pasteboard_change_count() {
  std::lock_guard lk(mu_);
  ++count_reads_;
  return change_count_;
}

int FakePasteboard::change_count_reads() const {
  std::lock_guard lk(mu_);
  return count_reads_;
}

// An empty file list counts as none, both here and in read_pasteboard_file_urls.
bool FakePasteboard::has_file_urls() {
  std::lock_guard lk(mu_);
  return files_ && !files_->empty();
}

std::optional<std::vector<std::string>> FakePasteboard::read_pasteboard_file_urls() {
  std::lock_guard lk(mu_);
  if (!files_ || files_->empty()) return std::nullopt;
  return files_;
}

// A scripted error wins over any contents; no text gives an empty string, indistinguishable from
// empty text.
std::expected<std::string, std::string> FakePasteboard::read_pasteboard_string() {
  std::lock_guard lk(mu_);
  if (string_error_) return std::unexpected(*string_error_);
  return text_.value_or(std::string());
}

std::optional<PasteboardImage> FakePasteboard::read_pasteboard_image() {
  std::lock_guard lk(mu_);
  return image_;
}

bool FakePasteboard::write_pasteboard_string(std::string_view text) {
  std::lock_guard lk(mu_);
  // A failing write changes nothing, not even the change count or writes().
  if (writes_fail_) return false;
  reset_locked();
  text_ = std::string(text);
  ++writes_;
  return true;
}

bool FakePasteboard::write_pasteboard_image(const PasteboardImage& image) {
  std::lock_guard lk(mu_);
  if (writes_fail_) return false;
  reset_locked();
  image_ = image;
  // The transform edits only the stored copy, so later reads see the changed image while the
  // caller's stays untouched; it runs under mu_, so it must not call back into this pasteboard.
  if (transform_) transform_(*image_);
  ++writes_;
  return true;
}

bool FakePasteboard::write_pasteboard_file_urls(const std::vector<std::string>& paths) {
  std::lock_guard lk(mu_);
  if (writes_fail_) return false;
  reset_locked();
  files_ = paths;
  ++writes_;
  return true;
}

}  // namespace drovane::platform::fake
