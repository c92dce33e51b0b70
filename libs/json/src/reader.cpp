#include "drovane/json/reader.h"

#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace drovane::json {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Continuation bytes a valid UTF-8 lead byte announces (0: not a lead byte).
std::size_t continuation_count(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xC2 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) return 2;
  if (b >= 0xF0 && b <= 0xF4) return 3;
  return 0;
}

// Hands the text to the library's lexer a byte at a time and counts what it
// has taken: a string, a key or a bracket ends just where the lexer stood when
// it reported it (only a number makes it read one byte ahead).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

// What the reader saw last, which says what may come next.
enum class Last { Nothing, OpenObject, OpenArray, Key, Value };

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {}

  std::size_t taken = 0;  // bytes the lexer has read

  // ---- the library's events ----
  bool null() { return scalar(Value{}, 4); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return scalar(std::move(v), b ? 4 : 5);
  }
  bool number_integer(std::int64_t i) {
    Value v;
    if (i < 0) {
      v.kind = Value::Kind::Negative;
      v.negative_value = i;
    } else {
      v.kind = Value::Kind::Unsigned;  // "-0" comes here as 0
      v.unsigned_value = static_cast<std::uint64_t>(i);
    }
    return number(std::move(v));
  }
  bool number_unsigned(std::uint64_t u) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = u;
    return number(std::move(v));
  }
  // Fractions, exponents and integers beyond 64 bits; `written` is the number
  // as the lexer read it.
  bool number_float(double, const std::string& written) {
    Value v;
    v.kind =
        written.find_first_not_of("-0123456789") == std::string::npos ? Value::Kind::BigInteger : Value::Kind::Fraction;
    v.text = written;
    return number(std::move(v));
  }
  bool string(std::string& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.begin = token_start();
    v.end = taken;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(nlohmann::json::binary_t&) { return fail(Fault::Kind::ExpectedValue, token_start()); }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    const std::size_t begin = token_start();
    if (!limits_.repeated_keys && !keys_.back().insert(k).second) {
      fail(Fault::Kind::DuplicateKey, begin);
      fault_.key = std::move(k);
      return false;
    }
    pending_key_ = std::move(k);
    pending_key_begin_ = begin;
    cursor_ = taken;
    last_ = Last::Key;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    classify(origin_ + position, ex);
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    fault_.library_text = std::string(what);
    return false;
  }

  // ---- after the library is done ----
  std::expected<Value, Fault> result(bool ok) && {
    if (failed_) return std::unexpected(std::move(fault_));
    if (!ok) {
      Fault f;
      f.library_text = "invalid JSON";
      return std::unexpected(std::move(f));
    }
    // The library takes a NUL byte for the end of the text; whatever stands
    // after the value counts, that byte too.
    const std::size_t after = skip_blanks(cursor_);
    if (after < text_.size()) {
      fail(Fault::Kind::TrailingCharacters, after);
      return std::unexpected(std::move(fault_));
    }
    return std::move(root_);
  }

  // The library is handed the text from byte `origin` on (past a byte order
  // mark); positions still count from the text's first byte.
  void start_at(std::size_t origin) { origin_ = taken = cursor_ = origin; }

  bool fail(Fault::Kind kind, std::size_t position) {
    if (!failed_) {
      failed_ = true;
      fault_.kind = kind;
      fault_.position = position;
    }
    return false;
  }

 private:
  std::size_t skip_blanks(std::size_t i) const {
    while (i < text_.size() && is_blank(text_[i])) ++i;
    return i;
  }
  bool in_object() const { return !stack_.empty() && stack_.back()->kind == Value::Kind::Object; }
  // The separator that may stand before the next token: ":" after a key, ","
  // after a value inside a container.
  char separator() const {
    if (last_ == Last::Key) return ':';
    if (last_ == Last::Value && !stack_.empty()) return ',';
    return '\0';
  }
  // Where the token the lexer has just read (or failed to read) begins: past
  // the blanks and the separator the lexer went over without an event.
  std::size_t token_start() const {
    std::size_t i = skip_blanks(cursor_);
    const char sep = separator();
    if (sep != '\0' && i < text_.size() && text_[i] == sep) i = skip_blanks(i + 1);
    return i;
  }
  // Just past the number starting at `i`, which the lexer found well formed.
  std::size_t number_end(std::size_t i) const {
    auto digits = [&] {
      while (i < text_.size() && is_digit(text_[i])) ++i;
    };
    if (text_[i] == '-') ++i;
    if (i < text_.size() && text_[i] == '0')
      ++i;  // a leading zero stands alone
    else
      digits();
    if (i < text_.size() && text_[i] == '.') {
      ++i;
      digits();
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      digits();
    }
    return i;
  }

  bool scalar(Value v, std::size_t length) {
    v.begin = token_start();
    v.end = v.begin + length;
    return add(std::move(v));
  }
  bool number(Value v) {
    v.begin = token_start();
    v.end = number_end(v.begin);
    return add(std::move(v));
  }
  bool count(std::size_t begin) {
    if (++values_ > limits_.max_values) return fail(Fault::Kind::TooManyValues, begin);
    return true;
  }
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
      return &top.items.back();
    }
    top.members.push_back(Member{std::move(pending_key_), pending_key_begin_, std::move(v)});
    return &top.members.back().value;
  }
  bool add(Value v) {
    if (!count(v.begin)) return false;
    cursor_ = v.end;
    place(std::move(v));
    last_ = Last::Value;
    return true;
  }
  bool open(Value::Kind kind) {
    const std::size_t begin = token_start();
    if (stack_.size() >= limits_.max_depth) return fail(Fault::Kind::TooDeep, begin);
    if (!count(begin)) return false;
    Value v;
    v.kind = kind;
    v.begin = begin;
    // Only the innermost container grows while it is open, so the pointers to
    // its ancestors stay valid.
    stack_.push_back(place(std::move(v)));
    if (kind == Value::Kind::Object) keys_.emplace_back();
    cursor_ = begin + 1;
    last_ = kind == Value::Kind::Object ? Last::OpenObject : Last::OpenArray;
    return true;
  }
  bool close() {
    Value& v = *stack_.back();
    v.end = taken;
    if (v.kind == Value::Kind::Object) keys_.pop_back();
    stack_.pop_back();
    cursor_ = taken;
    last_ = Last::Value;
    return true;
  }

  // Names the fault the library reported, at the byte where it lies: what
  // was due at that point decides, and for a broken string or number, the
  // library's reason. `position` is how far the lexer had read.
  void classify(std::size_t position, const nlohmann::detail::exception& ex) {
    const std::size_t stop = position == 0 ? 0 : position - 1;  // the byte the lexer stopped at
    const std::size_t at = skip_blanks(cursor_);
    const std::size_t end = text_.size();
    if (stack_.empty() && last_ == Last::Value) {
      fail(Fault::Kind::TrailingCharacters, at);
      return;
    }
    const char sep = separator();
    const bool sep_there = sep != '\0' && at < end && text_[at] == sep;
    if (last_ == Last::Key && !sep_there) {
      fail(Fault::Kind::ExpectedColon, at);
      return;
    }
    if (last_ == Last::Value && !sep_there) {
      if (at == end)
        fail(in_object() ? Fault::Kind::EofInObject : Fault::Kind::EofInArray, at);
      else
        fail(in_object() ? Fault::Kind::ExpectedCommaOrBrace : Fault::Kind::ExpectedCommaOrBracket, at);
      return;
    }
    const std::size_t token = sep_there ? skip_blanks(at + 1) : at;
    const bool key_due = last_ == Last::OpenObject || (last_ == Last::Value && in_object());
    const char first = token < end ? text_[token] : '\0';
    if (token < end && first == '"') {
      string_fault(stop, ex.what());
    } else if (key_due) {
      fail(Fault::Kind::KeyNotString, token);
    } else if (token == end) {
      fail(Fault::Kind::EofInValue, token);
    } else if (first == '-' || is_digit(first)) {
      if (ex.id == 406)
        fail(Fault::Kind::NumberOverflow, token);
      else
        fail(Fault::Kind::InvalidNumber, stop);
    } else {
      fail(Fault::Kind::ExpectedValue, token);
    }
  }

  // `what` is the library's message: "... while parsing value - invalid
  // string: <reason>; last read: '<the token so far>'".
  void string_fault(std::size_t stop, std::string_view what) {
    const std::size_t end = text_.size();
    const std::size_t dash = what.find(" - ");
    const std::string_view reason = dash == std::string_view::npos ? what : what.substr(dash + 3);
    auto is = [&](std::string_view start) { return reason.starts_with(start); };
    if (is("invalid string: control character")) {
      fail(Fault::Kind::ControlCharacter, stop);
    } else if (is("invalid string: ill-formed UTF-8")) {
      fail(Fault::Kind::InvalidUtf8, sequence_start(stop));
    } else if (is("invalid string: surrogate U+DC00..U+DFFF must follow")) {
      fail(Fault::Kind::LoneSurrogate, stop - 5);  // the low surrogate's "\uXXXX" ends at `stop`
    } else if (is("invalid string: surrogate U+D800..U+DBFF must be followed")) {
      fail(Fault::Kind::LoneSurrogate, high_surrogate_start(stop));
    } else if (is("invalid string: '\\u' must be followed by 4 hex digits")) {
      // Four characters must follow "\u"; fewer left is the text ending early.
      std::size_t u = stop - 1;
      while (is_hex_digit(text_[u])) --u;
      if (u + 1 + 4 > end)
        fail(Fault::Kind::EofInString, u + 1);
      else
        fail(Fault::Kind::InvalidEscape, stop);
    } else if (is("invalid string: forbidden character after backslash") && stop < end) {
      fail(Fault::Kind::InvalidEscape, stop - 1);
    } else {
      fail(Fault::Kind::EofInString, end);  // no closing quote, or nothing after a backslash
    }
  }

  // The start of the UTF-8 sequence the lexer found broken at `stop`: the
  // lead byte before it when `stop` is one of the bytes that lead announced.
  std::size_t sequence_start(std::size_t stop) const {
    std::size_t i = stop;
    while (i > 0 && stop - i < 3 && is_continuation(text_[i - 1])) --i;
    if (i > 0 && continuation_count(text_[i - 1]) >= stop - (i - 1)) return i - 1;
    return stop;
  }

  // The "\uD8xx" escape whose pair is missing, from the byte the lexer
  // stopped at: the byte after it (not a backslash), the one after a
  // backslash (not "u"), or the last digit of a second escape that is not a
  // low surrogate.
  std::size_t high_surrogate_start(std::size_t stop) const {
    for (std::size_t back : {6, 7, 11}) {
      if (stop < back) continue;
      const std::size_t i = stop - back;
      if (text_[i] == '\\' && text_[i + 1] == 'u') return i;
    }
    return stop;
  }

  std::string_view text_;
  Limits limits_;
  Value root_;
  std::vector<Value*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
  std::size_t pending_key_begin_ = 0;
  std::size_t origin_ = 0;  // where the library's count of bytes begins
  std::size_t cursor_ = 0;  // just past the last token that made an event
  Last last_ = Last::Nothing;
  std::size_t values_ = 0;
  bool failed_ = false;
  Fault fault_;
};

}  // namespace

std::expected<Value, Fault> read(std::string_view text, const Limits& limits) {
  TreeBuilder b(text, limits);
  // The library would skip a byte order mark by itself; JSON from the network
  // has none, so only a caller that asks has it passed over.
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (!limits.skip_byte_order_mark) {
      b.fail(Fault::Kind::ExpectedValue, 0);
      return std::move(b).result(false);
    }
    b.start_at(3);
    // The library passes over a mark at the start of what it is given: a
    // second one would go unseen.
    if (text.substr(3).starts_with("\xEF\xBB\xBF")) {
      b.fail(Fault::Kind::ExpectedValue, 3);
      return std::move(b).result(false);
    }
  }
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(CountingIterator(text.data() + b.taken, &b.taken),
                                   CountingIterator(text.data() + text.size(), &b.taken), &b,
                                   nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    Fault f;
    f.library_text = e.what();
    return std::unexpected(std::move(f));
  }
  return std::move(b).result(ok);
}

std::string describe(const Fault& fault) {
  using K = Fault::Kind;
  switch (fault.kind) {
    case K::EofInValue:
      return "EOF while parsing a value";
    case K::EofInString:
      return "EOF while parsing a string";
    case K::EofInObject:
      return "EOF while parsing an object";
    case K::EofInArray:
      return "EOF while parsing a list";
    case K::ExpectedValue:
      return "expected value";
    case K::KeyNotString:
      return "key must be a string";
    case K::ExpectedColon:
      return "expected `:`";
    case K::ExpectedCommaOrBrace:
      return "expected `,` or `}`";
    case K::ExpectedCommaOrBracket:
      return "expected `,` or `]`";
    case K::InvalidNumber:
      return "invalid number";
    case K::NumberOverflow:
      return "number out of range";
    case K::InvalidEscape:
      return "invalid escape";
    case K::LoneSurrogate:
      return "lone surrogate in string";
    case K::ControlCharacter:
      return "control character in string";
    case K::InvalidUtf8:
      return "invalid UTF-8";
    case K::TrailingCharacters:
      return "trailing characters";
    case K::DuplicateKey:
      return fmt::format("duplicate key `{}`", fault.key);
    case K::TooDeep:
      return "nesting too deep";
    case K::TooManyValues:
      return "too many values";
  }
  return "invalid JSON";
}

}  // namespace drovane::json
