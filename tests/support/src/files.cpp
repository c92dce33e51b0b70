#include "drovane/testing/files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace drovane::testing {

namespace fs = std::filesystem;

namespace {

// Every folder make_temp_folder made, removed when the test program ends, so
// that no run leaves its folders (a test gate's CA key among them) in the
// temporary folder. Only the process that made a folder removes it: a child
// forked by a test that leaves through exit() must not take its parent's
// folders away.
class FolderRegistry {
 public:
  void add(const fs::path& p) {
    std::lock_guard lk(mu_);
    folders_.push_back(p);
  }
  ~FolderRegistry() {
    if (::getpid() != owner_) return;
    std::lock_guard lk(mu_);
    for (const auto& p : folders_) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  }

 private:
  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::vector<fs::path> folders_;
};

FolderRegistry& registry() {
  static FolderRegistry r;
  return r;
}

}  // namespace

fs::path make_temp_folder(std::string_view name, const fs::path& parent) {
  std::string tmpl = (parent / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  registry().add(tmpl);
  return tmpl;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_text(const fs::path& p) {
  // The known size in one read, then whatever is beyond it (files of /proc
  // report no size): some tests read the sanitizer build of a program (well
  // over 100 MB), which a stream copy grows into slowly enough to matter on
  // a busy machine.
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const std::streamoff size = f.tellg();
  f.seekg(0);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(f.gcount()));
  if (!f.eof()) {
    f.clear();
    out.append(std::istreambuf_iterator<char>(f), {});
  }
  return out;
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_text(const fs::path& p, std::string_view text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  write_text(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace drovane::testing
