// The service host's stored credentials (creds.bin) as load_creds reads them:
// bytes another process or a damaged disk may have left. What reads back
// writes out to a file that reads back the same record.
#include <algorithm>
#include <string>

#include "drovane/base/utf8.h"
#include "fuzz_check.h"
#include "state/stored_state.h"

using namespace drovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (base::utf8_error(text)) return 0;  // load_creds refuses it before reading
  const auto creds = service::parse_creds(text);
  const auto lines = std::count(text.begin(), text.end(), '\n');
  FUZZ_CHECK(creds.has_value() == (lines >= 3));
  if (!creds) return 0;
  for (const std::string* f :
       {&creds->login_id, &creds->password, &creds->alias, &creds->device_id, &creds->gate, &creds->device_token})
    FUZZ_CHECK(f->find('\n') == std::string::npos && text.find(*f) != std::string_view::npos);
  const std::string again = service::format_creds(*creds);
  FUZZ_CHECK(service::parse_creds(again) == creds);
  // With exactly the six fields the file is written back byte for byte.
  if (lines == 5) FUZZ_CHECK(again == text);
  return 0;
}
