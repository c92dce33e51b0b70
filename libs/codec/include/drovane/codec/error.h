#pragma once
#include <string>

namespace drovane::codec {

// The media layer's error. to_string() is the text the logs show.
struct CodecError {
  enum class Kind { Unavailable, Capture, Encode, Decode, Init };
  Kind kind = Kind::Unavailable;
  std::string detail;  // empty for Unavailable

  static CodecError unavailable() { return {Kind::Unavailable, {}}; }
  static CodecError capture(std::string t) { return {Kind::Capture, std::move(t)}; }
  static CodecError encode(std::string t) { return {Kind::Encode, std::move(t)}; }
  static CodecError decode(std::string t) { return {Kind::Decode, std::move(t)}; }
  static CodecError init(std::string t) { return {Kind::Init, std::move(t)}; }

  std::string to_string() const;
  bool operator==(const CodecError&) const = default;
};

}  // namespace drovane::codec
