// A websocket text frame from the gate. Whatever the strict reader accepts
// must be well-formed JSON to an independent parser too, and reading the same
// text twice gives the same message.
#include <nlohmann/json.hpp>

#include "drovane/core/gate_messages.h"
#include "fuzz_check.h"

using namespace drovane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::text(data, size);
  auto msg = deserialize_server_msg(text);
  if (!msg) {
    FUZZ_CHECK(msg.error().position <= text.size());
    FUZZ_CHECK(!msg.error().text.empty());
    return 0;
  }
  FUZZ_CHECK(nlohmann::json::accept(text));
  FUZZ_CHECK(!msg->tag().empty());
  auto again = deserialize_server_msg(text);
  FUZZ_CHECK(again && again->value.index() == msg->value.index());
  return 0;
}
