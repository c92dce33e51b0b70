// drovane-launchctl's property-list reader and the job it takes from one.
#include <gtest/gtest.h>

#include "launchctl/plist_reader.h"

using namespace drovane::service::launchctl;

namespace {

// Builds a whole document from a body: an XML declaration, the plist root with its version, the
// body, then the closing tag. Each case can then vary only what sits inside the root.
std::string wrap(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// Builds the smallest job the reader accepts: Label "a.b" and ProgramArguments holding one
// absolute path. The extra keys are spliced in just before the closing dict tag, so each case adds
// or changes one key.
std::string job_dict(const std::string& extra) {
  return wrap(
      "<dict><key>Label</key><string>a.b</string><key>ProgramArguments</key><array><string>/bin/x</string>"
      "</array>" +
      extra + "</dict>");
}

}  // namespace

// The document around and inside the plist uses forms the reader must get past. These are a UTF-8
// byte order mark, a DOCTYPE with an internal subset, and comments before, between and after.
// There is also a single-quoted attribute, a '>' inside a quoted attribute value, and a space
// before '>' in the closing tag.
TEST(PlistReader, ReadsTheFormsOfTheFormat) {
  const std::string text =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE plist [ <!ENTITY x \"y\"> ]>\n"
      "<!-- before -->\n"
      "<plist version='1.0' note=\"a>b\">\n"
      "<dict>\n"
      "  <!-- a comment between entries -->\n"
      "  <key>s</key> <string>a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; &#65;&#x42;&#xAC00;</string>\n"
      "  <key>empty</key><string/>\n"
      "  <key>t</key><true></true>\n"
      "  <key>f</key><false/>\n"
      "  <key>n</key><integer> +42 </integer>\n"
      "  <key>neg</key><integer>-7</integer>\n"
      "  <key>r</key><real>1.5</real>\n"
      "  <key>d</key><date>2024-01-02T03:04:05Z</date>\n"
      "  <key>raw</key><data>AAEC</data>\n"
      "  <key>a</key><array><string>x</string><array/><dict/></array>\n"
      "</dict>\n"
      "</plist >\n<!-- after -->\n";
  auto v = parse_plist(text);
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->kind, PlistValue::Kind::Dict);
  // Keys keep the order they appear in the document, not sorted order, as this comparison demands.
  EXPECT_EQ(v->keys, (std::vector<std::string>{"s", "empty", "t", "f", "n", "neg", "r", "d", "raw", "a"}));
  // The five named entities and decimal and hex character references all decode into UTF-8 text.
  // The last, hex reference becomes a three-byte sequence.
  EXPECT_EQ(v->find("s")->text, "a & b <c> \"d\" 'e' AB\xEA\xB0\x80");
  EXPECT_EQ(v->find("empty")->text, "");
  EXPECT_TRUE(v->find("t")->boolean);
  EXPECT_FALSE(v->find("f")->boolean);
  // Spaces and a leading plus around an integer are accepted, so " +42 " reads as 42.
  EXPECT_EQ(v->find("n")->integer, 42);
  EXPECT_EQ(v->find("neg")->integer, -7);
  // A real keeps its text as written, so it is compared as the string "1.5", not as a number.
  EXPECT_EQ(v->find("r")->text, "1.5");
  // For date and data only the kind is checked here; their contents are not asserted.
  EXPECT_EQ(v->find("d")->kind, PlistValue::Kind::Date);
  EXPECT_EQ(v->find("raw")->kind, PlistValue::Kind::Data);
  const PlistValue* a = v->find("a");
  ASSERT_EQ(a->items.size(), 3u);
  EXPECT_EQ(a->items[1].kind, PlistValue::Kind::Array);
  EXPECT_EQ(a->items[2].kind, PlistValue::Kind::Dict);
  // A key that is absent gives a null pointer rather than an error.
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(PlistReader, RefusesWhatIsNotAPropertyList) {
  std::string deep;
  // Forty nested arrays must exceed the reader's depth limit. The test claims only that forty is
  // too many, not where the limit is.
  for (int i = 0; i < 40; ++i) deep += "<array>";
  for (int i = 0; i < 40; ++i) deep += "</array>";
  const struct {
    std::string text;
    const char* error_part;
  } cases[] = {
      {"", "an element was expected"},
      {wrap("<dict>"), "at byte"},
      {"<dict/>", "the outermost element is not plist"},
      {wrap("<string>\xFF</string>"), "not UTF-8"},
      {wrap("<dict><key>a</key><true/><key>a</key><false/></dict>"), "the key \"a\" is given twice"},
      {wrap("<dict><string>a</string></dict>"), "a key was expected"},
      {wrap("<blob/>"), "unknown element <blob>"},
      {wrap("<string>a &bogus; b</string>"), "an unknown entity"},
      {wrap("<string>&#0;</string>"), "a bad character reference"},
      {wrap("<string>&#xD800;</string>"), "a bad character reference"},
      {wrap("<string>&#x110000;</string>"), "a bad character reference"},
      {wrap("<string>a & b</string>"), "a bad entity"},
      {wrap("<string>a <b>c</b></string>"), "</string> was expected"},
      {wrap("<integer>5.0</integer>"), "is not an integer"},
      {wrap("<integer>99999999999999999999</integer>"), "is not an integer"},
      {wrap("<integer></integer>"), "is not an integer"},
      {wrap("<true/>") + "<plist/>", "text after </plist>"},
      {"<!-- open <plist version=\"1.0\"><true/></plist>", "an unterminated comment"},
      {"<plist version=\"1.0\"><true/>", "</plist> was expected"},
      {"<plist version=\"1.0></plist>", "an unterminated tag"},
      {wrap(deep), "nesting too deep"},
      {std::string(kMaxPlistBytes + 1, ' '), "too large"},
  };
  // Each case must be refused, and its message must contain the fragment. The match is by
  // substring, so the wording around the fragment may change. ASSERT_FALSE stops the loop at the
  // first text that is wrongly accepted.
  for (const auto& c : cases) {
    auto v = parse_plist(c.text);
    ASSERT_FALSE(v) << c.text.substr(0, 200);
    EXPECT_NE(v.error().find(c.error_part), std::string::npos) << c.text.substr(0, 200) << " -> " << v.error();
  }
}

TEST(PlistReader, TakesTheJobAndRefusesJobsItCannotRun) {
  // Chains parsing and conversion, prefixing parse errors with "parse: ". This lets a message show
  // whether parsing failed or the job was refused.
  auto job_of = [](const std::string& text) -> std::expected<AgentJob, std::string> {
    auto v = parse_plist(text);
    if (!v) return std::unexpected("parse: " + v.error());
    return job_from_plist(*v);
  };
  auto plain = job_of(job_dict(""));
  ASSERT_TRUE(plain) << plain.error();
  // With only Label and ProgramArguments given, the defaults are: no run at load, KeepAlive Never,
  // and a throttle of 10.
  EXPECT_EQ(*plain, (AgentJob{"a.b", {"/bin/x"}, false, KeepAlive::Never, 10}));

  // KeepAlive mapping: true gives Always and false gives Never. A dict with SuccessfulExit false
  // gives AfterFailure, with true gives AfterSuccess, and an empty dict gives Never. Unknown keys
  // such as Other are ignored, and ThrottleInterval accepts both 0 and 86400.
  const struct {
    const char* extra;
    KeepAlive keep_alive;
    bool run_at_load;
    std::int64_t throttle;
  } good[] = {
      {"<key>KeepAlive</key><true/>", KeepAlive::Always, false, 10},
      {"<key>KeepAlive</key><false/><key>RunAtLoad</key><true/>", KeepAlive::Never, true, 10},
      {"<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>", KeepAlive::AfterFailure, false, 10},
      {"<key>KeepAlive</key><dict><key>SuccessfulExit</key><true/></dict>", KeepAlive::AfterSuccess, false, 10},
      {"<key>KeepAlive</key><dict/><key>ThrottleInterval</key><integer>0</integer>", KeepAlive::Never, false, 0},
      {"<key>ThrottleInterval</key><integer>86400</integer><key>Other</key><data>AA</data>", KeepAlive::Never, false,
       86400},
  };
  for (const auto& g : good) {
    auto job = job_of(job_dict(g.extra));
    ASSERT_TRUE(job) << g.extra << ": " << job.error();
    EXPECT_EQ(job->keep_alive, g.keep_alive) << g.extra;
    EXPECT_EQ(job->run_at_load, g.run_at_load) << g.extra;
    EXPECT_EQ(job->throttle_interval, g.throttle) << g.extra;
  }

  // Refused inputs include a Program key even when ProgramArguments is also present, and a first
  // argument that is a relative name like "sh". A ThrottleInterval of -1 or 86401, or one given as
  // a string, is also refused. Together with the accepted cases, this pins the range to 0 through
  // 86400.
  const struct {
    std::string text;
    const char* error_part;
  } bad[] = {
      {wrap("<array/>"), "does not hold a dict"},
      {wrap("<dict><key>ProgramArguments</key><array><string>/bin/x</string></array></dict>"), "Label is missing"},
      {wrap("<dict><key>Label</key><string>../x</string></dict>"), "not a usable label"},
      {wrap("<dict><key>Label</key><string>a/b</string></dict>"), "not a usable label"},
      {wrap("<dict><key>Label</key><string>a.b</string></dict>"), "ProgramArguments is missing"},
      {wrap("<dict><key>Label</key><string>a.b</string><key>ProgramArguments</key><array/></dict>"),
       "ProgramArguments is missing"},
      {wrap("<dict><key>Label</key><string>a.b</string><key>ProgramArguments</key><array><true/></array></dict>"),
       "other than strings"},
      {wrap("<dict><key>Label</key><string>a.b</string><key>ProgramArguments</key><array><string>sh</string>"
            "</array></dict>"),
       "is not an absolute path"},
      {job_dict("<key>Program</key><string>/bin/y</string>"), "Program is not supported"},
      {job_dict("<key>RunAtLoad</key><string>yes</string>"), "RunAtLoad is not a boolean"},
      {job_dict("<key>KeepAlive</key><integer>1</integer>"), "neither a boolean nor a dict"},
      {job_dict("<key>KeepAlive</key><dict><key>PathState</key><dict/></dict>"), "\"PathState\" is not supported"},
      {job_dict("<key>KeepAlive</key><dict><key>SuccessfulExit</key><integer>0</integer></dict>"),
       "SuccessfulExit is not a boolean"},
      {job_dict("<key>ThrottleInterval</key><integer>-1</integer>"), "ThrottleInterval"},
      {job_dict("<key>ThrottleInterval</key><integer>86401</integer>"), "ThrottleInterval"},
      {job_dict("<key>ThrottleInterval</key><string>5</string>"), "ThrottleInterval"},
  };
  // Uses the same substring check as the parse failures, so a parse error and a refused job are
  // told apart only by their message text.
  for (const auto& b : bad) {
    auto job = job_of(b.text);
    ASSERT_FALSE(job) << b.text;
    EXPECT_NE(job.error().find(b.error_part), std::string::npos) << b.text << " -> " << job.error();
  }
}

// Accepted labels here use letters, digits, dots, underscores and hyphens. Refused ones are:
// empty, a leading dot or hyphen, a slash, a space, "..", non-ASCII, and a newline.
TEST(PlistReader, Labels) {
  for (const char* ok : {"a", "kr.co.quillbex.drovane.agent", "A_b-9.x"}) EXPECT_TRUE(is_valid_label(ok)) << ok;
  for (const char* no : {"", ".hidden", "-x", "a/b", "a b", "..", "é", "a\nb"}) EXPECT_FALSE(is_valid_label(no)) << no;
  // The length bound sits exactly here: 255 characters are accepted and 256 are refused.
  EXPECT_TRUE(is_valid_label(std::string(255, 'a')));
  EXPECT_FALSE(is_valid_label(std::string(256, 'a')));
}
