// Texts from another program's clipboard selection: UTF8_STRING (any bytes),
// STRING (Latin-1) and text/uri-list. Both text readers give valid UTF-8; the
// uri-list reader gives absolute paths without NUL, and the paths it read,
// written as a list by our own writer, read back the same.
#include "x11/pasteboard_text.h"

#include "drovane/base/utf8.h"
#include "fuzz_check.h"

using namespace drovane::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  const auto utf8 = x11::sanitize_utf8(text);
  FUZZ_CHECK(drovane::base::is_valid_utf8(utf8));
  if (drovane::base::is_valid_utf8(text)) FUZZ_CHECK(utf8 == text);
  FUZZ_CHECK(drovane::base::is_valid_utf8(x11::latin1_to_utf8(text)));

  const auto paths = x11::parse_file_uris(text);
  std::string list;
  for (const auto& p : paths) {
    FUZZ_CHECK(!p.empty() && p.front() == '/');
    FUZZ_CHECK(p.find('\0') == std::string::npos);
    list += x11::file_uri(p);
    list += "\r\n";
  }
  FUZZ_CHECK(x11::parse_file_uris(list) == paths);
  return 0;
}
