/*
 * Turns a CodecError into a readable message: Unavailable gets a fixed text, and every other kind
 * puts what failed before its detail.
 */
#include "drovane/codec/error.h"

namespace drovane::codec {

std::string CodecError::to_string() const {
  switch (kind) {
    case Kind::Unavailable:
      return "backend not available on this platform";
    case Kind::Capture:
      return "capture failed: " + detail;
    case Kind::Encode:
      return "encode failed: " + detail;
    case Kind::Decode:
      return "decode failed: " + detail;
    case Kind::Init:
      return "initialization failed: " + detail;
  }
  return {};
}

}  // namespace drovane::codec
