// A websocket text frame from the gate. Whatever the strict reader accepts
// must be well-formed JSON to the JSON library's own parser too (the reader
// builds on the library's events, and must let nothing through that the
// library refuses), and reading the same text twice gives the same message.
#include "drovane/core/gate_messages.h"

#include <nlohmann/json.hpp>

#include "fuzz_check.h"

using namespace drovane::core;

namespace {

// nlohmann refuses numbers beyond a double's range, which JSON itself allows;
// the strict reader refuses them as well, but that refusal alone would be no
// disagreement.
bool independent_parser_accepts(std::string_view text) {
  try {
    (void)nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::out_of_range& e) {
    return e.id == 406;  // number overflow
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  auto msg = deserialize_server_msg(text);
  if (!msg) {
    FUZZ_CHECK(msg.error().position <= text.size());
    FUZZ_CHECK(!msg.error().text.empty());
    return 0;
  }
  FUZZ_CHECK(independent_parser_accepts(text));
  FUZZ_CHECK(!msg->tag().empty());
  auto again = deserialize_server_msg(text);
  FUZZ_CHECK(again && again->value.index() == msg->value.index());
  return 0;
}
