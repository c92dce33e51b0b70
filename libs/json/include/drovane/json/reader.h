#pragma once
// The one reader of JSON texts from outside (gate messages, update records).
// A general JSON library keeps the last of two equal keys silently and lets
// 3.0 pass where 3 is due; this reader builds a tree of its own through the
// library's event interface and refuses what a strict reading refuses:
//   - anything that is not exactly one JSON value, with blanks (space, tab,
//     line feed, carriage return) before and after it and nothing else: a byte
//     order mark (unless the caller skips one, see Limits) or a NUL byte after
//     the value included;
//   - strings with raw control characters, bytes that are not UTF-8 (overlong
//     forms, surrogates, beyond U+10FFFF, cut sequences), unknown escapes, and
//     \u escapes that are not four hexadecimal digits or leave a surrogate
//     without its pair (\u0000 is a character like any other);
//   - a key given twice in one object, wherever the object stands (unless the
//     caller keeps both and decides, see Limits::repeated_keys);
//   - numbers a double cannot hold (beyond about 1.8e308);
//   - nesting and value counts beyond the caller's limits.
// Numbers are kept exactly: integers as written when they fit 64 bits (-0 is
// 0), every other number as its text, so the record readers above decide.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::json {

struct Member;

// One value of the text, with where it stands in it.
struct Value {
  enum class Kind {
    Null,
    Bool,
    Unsigned,    // an integer from 0 to 2^64 - 1 (also -0)
    Negative,    // an integer from -2^63 to -1
    BigInteger,  // an integer beyond those: `text` holds it as written
    Fraction,    // a number with a fraction or an exponent: `text` holds it as written
    String,
    Array,
    Object,
  };
  Kind kind = Kind::Null;
  std::size_t begin = 0;  // byte offset of its first byte
  std::size_t end = 0;    // byte offset just past its last byte
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  std::string text;  // String: the decoded text; BigInteger, Fraction: the number as written
  std::vector<Value> items;
  std::vector<Member> members;  // in the order of the text; a key twice only with Limits::repeated_keys
};

// An object's member. A plain record rather than std::pair, whose
// constructibility checks would need Value complete inside Value.
struct Member {
  std::string key;
  std::size_t key_begin = 0;  // byte offset of the key's opening quote
  Value value;
};

struct Limits {
  // How many arrays and objects may be open at once.
  std::size_t max_depth = 64;
  // Values in the whole text, containers included (keys are not values). A
  // parsed value costs about a hundred bytes, many times the two bytes of a
  // "0," in the text.
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
  // Objects may hold a key twice: both members stay, in the order of the
  // text, and the caller refuses the repeats it cares about (a gate message
  // refuses a repeated field but skips unknown keys whatever they hold).
  bool repeated_keys = false;
  // One UTF-8 byte order mark before the value is passed over, as the update
  // records have always been read; positions still count from the text's
  // first byte.
  bool skip_byte_order_mark = false;
};

// Why a text was refused.
struct Fault {
  enum class Kind {
    EofInValue,
    EofInString,
    EofInObject,
    EofInArray,
    ExpectedValue,
    KeyNotString,
    ExpectedColon,
    ExpectedCommaOrBrace,
    ExpectedCommaOrBracket,
    InvalidNumber,
    NumberOverflow,
    InvalidEscape,
    LoneSurrogate,
    ControlCharacter,
    InvalidUtf8,
    TrailingCharacters,
    DuplicateKey,
    TooDeep,
    TooManyValues,
  };
  Kind kind = Kind::ExpectedValue;
  // Byte offset of the fault: the start of the token, key, escape or UTF-8
  // sequence at fault, or of the value that broke a limit; the text's
  // length when the text ends too early.
  std::size_t position = 0;
  std::string key;  // DuplicateKey: the key
  // The JSON library's own words, when it found the fault (empty for the
  // faults this reader finds itself: repeated keys, limits, what follows a
  // NUL byte or a byte order mark).
  std::string library_text;
};

std::expected<Value, Fault> read(std::string_view text, const Limits& limits);

// The fault in this reader's words, without the position: "EOF while parsing
// a string", "duplicate key `type`", "nesting too deep", ...
std::string describe(const Fault& fault);

}  // namespace drovane::json
