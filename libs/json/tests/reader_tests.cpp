// The strict reader: what it refuses, where it says the fault is, and how it
// keeps numbers and positions of what it accepts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/json/reader.h"

using namespace drovane::json;
using K = Fault::Kind;

namespace {

const Limits kWide{.max_depth = 64, .max_values = 65536};

// Gives the fault's description and byte offset, or "accepted" on success, so that a failing
// expectation shows what the reader actually reported rather than only the mismatched field.
std::string fault_text(const std::expected<Value, Fault>& r) {
  if (r) return "accepted";
  return describe(r.error()) + " at " + std::to_string(r.error().position);
}

}  // namespace

// Each text must be refused with the given kind at the given 0-based byte offset. For example, in
// "[1,]" the fault is ExpectedValue at 3, the ']' where a value had to start. "01" is
// TrailingCharacters at 1 because "0" is a whole number and the '1' is extra. Inside an array, the
// same '1' is at 2 and gives ExpectedCommaOrBracket.
TEST(StrictJsonReader, RefusalsNameTheFaultWhereItIs) {
  struct Case {
    std::string text;
    K kind;
    std::size_t position;
  };
  using namespace std::string_literals;
  // The "s" literals make std::string keep embedded NUL bytes; a plain const char* literal would
  // be cut at the first NUL. Offsets count bytes, not characters: in "ab\xC0\xAF" quoted, the
  // overlong pair starts at 3 (quote 0, a 1, b 2).
  const std::vector<Case> cases = {
      // Structure.
      {"", K::EofInValue, 0},
      {"  \n", K::EofInValue, 3},
      {"[1,", K::EofInValue, 3},
      {"{\"a\":", K::EofInValue, 5},
      {"{", K::KeyNotString, 1},
      {"{1:2}", K::KeyNotString, 1},
      {"{\"a\":1,}", K::KeyNotString, 7},
      {"{'a':1}", K::KeyNotString, 1},
      {"{\"a\" 1}", K::ExpectedColon, 5},
      {"{\"a\"", K::ExpectedColon, 4},
      {"{\"a\":1 \"b\":2}", K::ExpectedCommaOrBrace, 7},
      {"{\"a\":1", K::EofInObject, 6},
      {"{\"a\":{}", K::EofInObject, 7},
      {"[1 2]", K::ExpectedCommaOrBracket, 3},
      {"[1 -]", K::ExpectedCommaOrBracket, 3},
      {"[[]", K::EofInArray, 3},
      {"[1,]", K::ExpectedValue, 3},
      {"[,1]", K::ExpectedValue, 1},
      {"]", K::ExpectedValue, 0},
      {"tru", K::ExpectedValue, 0},
      {"[nul]", K::ExpectedValue, 1},
      {"[x]", K::ExpectedValue, 1},
      {"+1", K::ExpectedValue, 0},
      {"NaN", K::ExpectedValue, 0},
      {"[\"a\" \"b\"]", K::ExpectedCommaOrBracket, 5},
      {"{\"a\":1}x", K::TrailingCharacters, 7},
      {"{} {}", K::TrailingCharacters, 3},
      {"1 2", K::TrailingCharacters, 2},
      {"1x", K::TrailingCharacters, 1},
      // NUL bytes, which the library takes for the end of the text.
      {"{}\0"s, K::TrailingCharacters, 2},
      {"{} \0 {"s, K::TrailingCharacters, 3},
      {"7\0"s, K::TrailingCharacters, 1},
      {"[\0]"s, K::ExpectedValue, 1},
      {"{\"a\":1\0}"s, K::ExpectedCommaOrBrace, 6},
      {"\0"s, K::ExpectedValue, 0},
      // A byte order mark, whole or not.
      {"\xEF\xBB\xBF{}", K::ExpectedValue, 0},
      {"\xEF\xBB{}", K::ExpectedValue, 0},
      {"{}\xEF\xBB\xBF", K::TrailingCharacters, 2},
      // Numbers.
      {"-", K::InvalidNumber, 1},
      {"[-a]", K::InvalidNumber, 2},
      {"1.", K::InvalidNumber, 2},
      {"[1.e5]", K::InvalidNumber, 3},
      {"1e", K::InvalidNumber, 2},
      {"1e+", K::InvalidNumber, 3},
      {"[1E-x]", K::InvalidNumber, 4},
      {"01", K::TrailingCharacters, 1},
      {"[01]", K::ExpectedCommaOrBracket, 2},
      {"-01", K::TrailingCharacters, 2},
      {"[1e400]", K::NumberOverflow, 1},
      {"{\"a\":-1e999}", K::NumberOverflow, 5},
      {"[" + std::string(400, '9') + "]", K::NumberOverflow, 1},
      // Strings.
      {"\"abc", K::EofInString, 4},
      {"\"a\\", K::EofInString, 3},
      {"\"a\\\"", K::EofInString, 4},
      {"[\"a\tb\"]", K::ControlCharacter, 3},
      {"\"\n\"", K::ControlCharacter, 1},
      {"\"a\0\""s, K::ControlCharacter, 2},
      {"\"\\x\"", K::InvalidEscape, 1},
      {"[\"ab\\'\"]", K::InvalidEscape, 4},
      {"\"\\u12g4\"", K::InvalidEscape, 5},
      {"\"\\uZ000\"", K::InvalidEscape, 3},
      {"\"\\u12\"", K::EofInString, 3},
      {"\"\\u12", K::EofInString, 3},
      {"\"\\u1x\"", K::EofInString, 3},
      {"\"\\uD800\\u12\"", K::EofInString, 9},
      {"\"\\uD800\\uDCxz00\"", K::InvalidEscape, 11},
      {"\"\\uDC00\"", K::LoneSurrogate, 1},
      {"[\"a\\uDFFFb\"]", K::LoneSurrogate, 3},
      {"\"\\uD800\"", K::LoneSurrogate, 1},
      {"\"\\uD800", K::LoneSurrogate, 1},
      {"\"x\\uDBFFx\"", K::LoneSurrogate, 2},
      {"\"\\uD800\\n\"", K::LoneSurrogate, 1},
      {"\"\\uD800\\", K::LoneSurrogate, 1},
      {"\"\\uD800\\uD800\"", K::LoneSurrogate, 1},
      {"\"\\uD800\\u0041\"", K::LoneSurrogate, 1},
      {"\"\xFF\"", K::InvalidUtf8, 1},
      {"\"\x80\"", K::InvalidUtf8, 1},
      {"\"ab\xC0\xAF\"", K::InvalidUtf8, 3},        // overlong
      {"\"\xE0\x80\x80\"", K::InvalidUtf8, 1},      // overlong
      {"\"\xED\xA0\x80\"", K::InvalidUtf8, 1},      // a surrogate, encoded
      {"\"\xF4\x90\x80\x80\"", K::InvalidUtf8, 1},  // beyond U+10FFFF
      {"\"\xF5\x80\x80\x80\"", K::InvalidUtf8, 1},
      {"\"\xEA\xB0\"", K::InvalidUtf8, 1},  // cut by the quote
      {"\"\xEA\xB0", K::InvalidUtf8, 1},    // cut by the end
      {"\"\xF0\x9F\x98\"", K::InvalidUtf8, 1},
      {"\"\xC3\xA9\xA9\"", K::InvalidUtf8, 3},  // a stray continuation byte after é
      {"\"\xE2\x82\xAC\x80\"", K::InvalidUtf8, 4},
      {"[\xC3\xA9]", K::ExpectedValue, 1},  // outside a string
      {"{\"\xFF\":1}", K::InvalidUtf8, 2},  // in a key
      {"{\"k\\q\":1}", K::InvalidEscape, 3},
      // Repeated keys, wherever the object stands.
      {"{\"a\":1,\"a\":1}", K::DuplicateKey, 7},
      {"{\"a\":1,\"b\":{\"c\":[{\"d\":0, \"d\" :0}]}}", K::DuplicateKey, 25},
      {"{\"x\":{\"a\":1},\"a\":{\"a\":1}, \"a\":2}", K::DuplicateKey, 26},
      {"{\"\\u0061\":1,\"a\":2}", K::DuplicateKey, 12},
  };
  // The ASSERT returns from the whole test at the first accepted text, because r.error() must not
  // be read on a success. SCOPED_TRACE prints the escaped text, so the failing case can be
  // identified.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto r = read(c.text, kWide);
    ASSERT_FALSE(r) << "accepted";
    EXPECT_EQ(r.error().kind, c.kind) << fault_text(r);
    EXPECT_EQ(r.error().position, c.position) << fault_text(r);
  }
}

// A repeat is found by the reader itself, so library_text stays empty and the decoded key is both
// stored and quoted in the description. Each object keeps its own set of keys, so siblings and
// nesting may reuse a name.
TEST(StrictJsonReader, DuplicateKeysNameTheKey) {
  auto r = read(R"({"type":"a","type":"b"})", kWide);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe(r.error()), "duplicate key `type`");
  EXPECT_EQ(r.error().key, "type");
  EXPECT_TRUE(r.error().library_text.empty());
  // The same key in sibling objects is no repetition.
  EXPECT_TRUE(read(R"([{"a":1},{"a":1}])", kWide));
  EXPECT_TRUE(read(R"({"a":{"a":{"a":1}}})", kWide));
}

// A caller that refuses repeats itself gets every member, in the order of
// the text; one that reads the update records has one byte order mark passed
// over, and positions still count from the text's first byte.
TEST(StrictJsonReader, RepeatedKeysAndAByteOrderMarkWhenTheCallerAsks) {
  // With repeated_keys, all three top-level members survive in text order. The last "a" starts at
  // 25, counting through {"a":1,"b":{"a":2,"a":3}, up to and including the comma at 24.
  auto r = read(R"({"a":1,"b":{"a":2,"a":3},"a":4})", {.repeated_keys = true});
  ASSERT_TRUE(r) << fault_text(r);
  ASSERT_EQ(r->members.size(), 3u);
  EXPECT_EQ(r->members[0].key, "a");
  EXPECT_EQ(r->members[2].key, "a");
  EXPECT_EQ(r->members[2].key_begin, 25u);
  EXPECT_EQ(r->members[2].value.unsigned_value, 4u);
  ASSERT_EQ(r->members[1].value.members.size(), 2u);
  EXPECT_EQ(r->members[1].value.members[1].value.unsigned_value, 3u);

  // Positions still count the three mark bytes: marks 0-2, space 3, '{' 4, "a" 5, '[' 9, '1' 10.
  // Reading "{}" shows that the option tolerates a missing mark.
  const Limits mark_skipped{.skip_byte_order_mark = true};
  auto marked = read("\xEF\xBB\xBF {\"a\":[1]}", mark_skipped);
  ASSERT_TRUE(marked) << fault_text(marked);
  EXPECT_EQ(marked->begin, 4u);
  EXPECT_EQ(marked->members[0].key_begin, 5u);
  EXPECT_EQ(marked->members[0].value.items[0].begin, 10u);
  EXPECT_TRUE(read("{}", mark_skipped));
  struct Case {
    std::string text;
    K kind;
    std::size_t position;
  };
  // Only one mark is passed over, so a second one is refused at 3. The duplicate "a" sits at 10:
  // mark 0-2, '{' 3, "a" 4-6, ':' 7, '1' 8, ',' 9.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", K::ExpectedValue, 3},
      {"\xEF\xBB\xBF", K::EofInValue, 3},
      {"\xEF\xBB\xBF{}x", K::TrailingCharacters, 5},
      {"\xEF\xBB\xBF{\"a\":1,\"a\":1}", K::DuplicateKey, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto bad = read(c.text, mark_skipped);
    ASSERT_FALSE(bad) << "accepted";
    EXPECT_EQ(bad.error().kind, c.kind) << fault_text(bad);
    EXPECT_EQ(bad.error().position, c.position) << fault_text(bad);
  }
}

// For faults the underlying parser reports, its own message is kept verbatim. Here the 13-byte
// input ends, and the parser names column 14, one past the last byte.
TEST(StrictJsonReader, LibraryFaultsKeepTheLibrarysWords) {
  auto r = read(R"({"manifest": )", kWide);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::EofInValue);
  EXPECT_EQ(r.error().library_text,
            "parse error at line 1, column 14: syntax error while parsing value - unexpected end of input; "
            "expected '[', '{', or a literal");
  auto big = read("[1e400]", kWide);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().library_text, "number overflow parsing '1e400'");
  // What the reader finds itself has no library words.
  using namespace std::string_literals;
  // Each of these is refused by the reader's own checks: a NUL followed by more bytes, a byte
  // order mark read without the option, depth 3 against max_depth 2, and a repeated key. None of
  // them carries library text.
  for (const std::string& text : {"{}\0x"s, "\xEF\xBB\xBF{}"s, "[[[]]]"s, "{\"a\":0,\"a\":0}"s}) {
    auto own = read(text, {.max_depth = 2});
    ASSERT_FALSE(own) << text;
    EXPECT_TRUE(own.error().library_text.empty()) << own.error().library_text;
  }
}

// Depth counts the containers open at once, scalars not included. So 32 arrays pass at max_depth
// 32, and so do 31 arrays wrapping one object. The 33rd container is refused where it opens: at 32
// for bare brackets, and at 36 for the inner '{' after 31 brackets plus {"a": (offsets 31-35).
TEST(StrictJsonReader, DepthIsTheNumberOfContainersOpenAtOnce) {
  auto nested = [](std::size_t n, std::string_view inner) {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  const Limits limits{.max_depth = 32};
  EXPECT_TRUE(read(nested(32, ""), limits));
  EXPECT_TRUE(read(nested(32, "1"), limits));
  EXPECT_TRUE(read(nested(31, "{\"a\":1}"), limits));
  const std::vector<std::pair<std::string, std::size_t>> too_deep = {
      {nested(33, ""), 32}, {nested(31, "{\"a\":{}}"), 36}, {nested(40, "1"), 32}};
  for (const auto& [text, position] : too_deep) {
    auto r = read(text, limits);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, K::TooDeep);
    EXPECT_EQ(r.error().position, position);
  }
  // A hundred thousand brackets are refused at the first one too many, not a
  // stack overflow.
  auto deep = read(std::string(100000, '['), kWide);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, K::TooDeep);
  EXPECT_EQ(deep.error().position, 64u);
}

// Every value counts, containers included, but keys do not. {"a":[1,2],"b":{}} holds the object,
// the array, 1, 2 and {}, which makes five.
TEST(StrictJsonReader, ValueCountCoversEveryValueAndStopsAtTheFirstOneTooMany) {
  const Limits limits{.max_depth = 8, .max_values = 5};
  EXPECT_TRUE(read(R"({"a":[1,2],"b":{}})", limits));  // five values; keys are not values
  auto r = read(R"({"a":[1,2],"b":{},"c":null})", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, K::TooManyValues);
  // The sixth value is null, at 22: '{' 15, '}' 16, ',' 17, "c" 18-20, ':' 21.
  EXPECT_EQ(r.error().position, 22u);
  auto containers = read("[[],[],[],[],[]]", limits);
  ASSERT_FALSE(containers);
  // The inner arrays start at 1, 4, 7, 10 and 13. Together with the outer one, the array at 13 is
  // the sixth value.
  EXPECT_EQ(containers.error().position, 13u);
  // Without a bound, as many as the text holds.
  std::string many = "[";
  // This gives 100001 values (the array plus 100000 zeros), far past kWide's 65536, and default
  // Limits accept them all.
  for (int i = 0; i < 100000; ++i) many += i ? ",0" : "0";
  EXPECT_TRUE(read(many + "]", {}));
}

// Integers that fit go to unsigned_value (Unsigned, -0 included) or negative_value (Negative).
// Larger ones become BigInteger with their digits kept. Anything with a '.' or an exponent is a
// Fraction kept as written, so "3.0" stays "3.0" and "1E-400" stays even though it underflows a
// double. Fields a kind does not use stay zero or empty.
TEST(StrictJsonReader, NumbersAreKeptExactly) {
  struct Case {
    std::string text;
    Value::Kind kind;
    std::uint64_t unsigned_value;
    std::int64_t negative_value;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"0", Value::Kind::Unsigned, 0, 0, ""},
      {"-0", Value::Kind::Unsigned, 0, 0, ""},
      {"255", Value::Kind::Unsigned, 255, 0, ""},
      {"18446744073709551615", Value::Kind::Unsigned, UINT64_MAX, 0, ""},
      {"-1", Value::Kind::Negative, 0, -1, ""},
      {"-9223372036854775808", Value::Kind::Negative, 0, INT64_MIN, ""},
      {"18446744073709551616", Value::Kind::BigInteger, 0, 0, "18446744073709551616"},
      {"-9223372036854775809", Value::Kind::BigInteger, 0, 0, "-9223372036854775809"},
      {"3.0", Value::Kind::Fraction, 0, 0, "3.0"},
      {"1e0", Value::Kind::Fraction, 0, 0, "1e0"},
      {"-0.0", Value::Kind::Fraction, 0, 0, "-0.0"},
      {"1E-400", Value::Kind::Fraction, 0, 0, "1E-400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The one space on each side shows that a value's span excludes surrounding whitespace: begin
    // is 1 and end is 1 plus the number's length.
    auto r = read(" " + c.text + " ", kWide);
    ASSERT_TRUE(r) << fault_text(r);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->unsigned_value, c.unsigned_value);
    EXPECT_EQ(r->negative_value, c.negative_value);
    EXPECT_EQ(r->text, c.written);
    EXPECT_EQ(r->begin, 1u);
    EXPECT_EQ(r->end, 1 + c.text.size());
  }
}

TEST(StrictJsonReader, StringsAreDecoded) {
  using namespace std::string_literals;
  auto r = read(R"(["\ud55c\uae00 \ud83d\ude00\/\"\\\b\f\n\r\t", "\u0000", "한글 😀", "\u00e9"])", kWide);
  ASSERT_TRUE(r) << fault_text(r);
  ASSERT_EQ(r->items.size(), 4u);
  EXPECT_EQ(r->items[0].text, "한글 😀/\"\\\b\f\n\r\t");
  EXPECT_EQ(r->items[1].text, "\0"s);
  EXPECT_EQ(r->items[2].text, "한글 😀");
  EXPECT_EQ(r->items[3].text, "é");
}

// Positions are what the record readers above name in their messages: where
// each value starts and ends, where each key starts.
TEST(StrictJsonReader, ValuesAndKeysKnowWhereTheyStand) {
  const std::string text = " { \"a\" : [ 1 , -2.5e3 , \"s\\\"\" , true , null , { } ] ,\r\n\t\"b\":false}  ";
  auto r = read(text, kWide);
  ASSERT_TRUE(r) << fault_text(r);
  // A span is the bytes [begin, end) of the original text. So a string item spans its quotes and
  // its escapes as written, not its decoded text.
  auto span = [&](const Value& v) { return text.substr(v.begin, v.end - v.begin); };
  // The object runs from the '{' at 1 to the closing '}', which drops the leading space and the
  // two trailing spaces (size minus 3).
  EXPECT_EQ(span(*r), text.substr(1, text.size() - 3));
  ASSERT_EQ(r->members.size(), 2u);
  EXPECT_EQ(r->members[0].key, "a");
  EXPECT_EQ(r->members[0].key_begin, text.find("\"a\""));
  EXPECT_EQ(r->members[1].key_begin, text.find("\"b\""));
  EXPECT_EQ(span(r->members[1].value), "false");
  const auto& items = r->members[0].value.items;
  ASSERT_EQ(items.size(), 6u);
  const std::vector<std::string> spans = {"1", "-2.5e3", "\"s\\\"\"", "true", "null", "{ }"};
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(span(items[i]), spans[i]);
  // The only ']' in the text closes the array, so find(']') marks the end of its span.
  EXPECT_EQ(span(r->members[0].value), text.substr(text.find('['), text.find(']') - text.find('[') + 1));
}
