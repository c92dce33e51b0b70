#pragma once
// Private temporary folders and whole-file reading and writing for tests.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::testing {

// A fresh folder (mode 0700) named `<name>-XXXXXX` under `parent`; throws
// when it cannot be made. It stays while the test program runs and is removed
// with everything in it when the program ends; TempFolder removes it sooner.
std::filesystem::path make_temp_folder(std::string_view name = "drovane-test",
                                       const std::filesystem::path& parent = "/tmp");

// A fresh folder removed with everything in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(std::string_view name = "drovane-test", const std::filesystem::path& parent = "/tmp")
      : path_(make_temp_folder(name, parent)) {}
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// The whole file ("" or nothing when it cannot be read).
std::string read_text(const std::filesystem::path& p);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);

// Replaces the file with exactly these bytes, making missing parent folders;
// throws when it cannot.
void write_text(const std::filesystem::path& p, std::string_view text);
void write_bytes(const std::filesystem::path& p, std::span<const std::uint8_t> bytes);

}  // namespace drovane::testing
