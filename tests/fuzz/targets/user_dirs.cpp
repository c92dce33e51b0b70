// The user folders file (user-dirs.dirs) in the user's configuration folder,
// as the file service reads it for a standard folder. A value it gives is an
// absolute path below "/" or the home folder, with no trailing "/", or empty
// (the file named "/" itself, which no caller takes as a folder).
#include <fuzzer/FuzzedDataProvider.h>

#include "drovane/platform/user_folders.h"
#include "fuzz_check.h"

using namespace drovane::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* kVariables[] = {"XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR",
                                     "XDG_MUSIC_DIR",   "XDG_PICTURES_DIR",  "XDG_VIDEOS_DIR"};
  const std::string_view variable = kVariables[in.ConsumeIntegralInRange<size_t>(0, 5)];
  const std::string home = in.ConsumeBool() ? "/home/user" : "/root";
  const std::string content = in.ConsumeRemainingBytesAsString();
  auto dir = configured_user_dir(content, variable, home);
  if (!dir) return 0;
  FUZZ_CHECK(dir->empty() || dir->front() == '/');
  FUZZ_CHECK(dir->empty() || dir->back() != '/');
  FUZZ_CHECK(content.find(variable) != std::string::npos);
  return 0;
}
