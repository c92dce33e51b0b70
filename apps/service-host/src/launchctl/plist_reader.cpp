/*
 * Reads launch-agent property lists and turns them into AgentJob values. parse_plist bounds the
 * size and checks UTF-8, then runs a small recursive-descent Reader over the text that keeps one
 * byte position and a nesting depth and builds a PlistValue tree. job_from_plist then checks the
 * few keys the tool acts on, in a fixed order, and reports the first problem it finds.
 * read_agent_job chains file reading, parsing and job extraction, and keep_alive_text gives the
 * words print shows for a KeepAlive value.
 */
#include "launchctl/plist_reader.h"

#include <charconv>

#include <fmt/format.h>

#include "common/small_files.h"
#include "drovane/base/text.h"
#include "drovane/base/utf8.h"

namespace drovane::service::launchctl {
namespace {

using Kind = PlistValue::Kind;
using Result = std::expected<PlistValue, std::string>;

// The four white-space characters of XML; other control bytes are not space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool valid_xml_char(std::uint32_t c) {
  // The XML character range: surrogates, 0xFFFE, 0xFFFF and control codes other than tab, newline
  // and carriage return are excluded, so "&#0;" is refused.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Single-pass reader over a view: pos_ only moves forward, every error is reported at the current
// pos_, and depth_ bounds the recursion of value().
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // The accepted layout in order: an optional byte order mark, misc, <plist ...>, misc, exactly
  // one value, misc, </plist>, misc, then the end of the input.
  Result document() {
    // A UTF-8 byte order mark is skipped; offsets in errors still count its three bytes.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (auto m = misc(); !m) return std::unexpected(m.error());
    Tag root;
    if (auto t = open_tag(root); !t) return std::unexpected(t.error());
    if (root.name != "plist") return fail("the outermost element is not plist");
    // <plist/> holds no value and is refused.
    if (root.empty) return fail("an empty plist");
    if (auto m = misc(); !m) return std::unexpected(m.error());
    auto value = this->value();
    if (!value) return value;
    if (auto m = misc(); !m) return std::unexpected(m.error());
    if (auto c = close_tag("plist"); !c) return std::unexpected(c.error());
    if (auto m = misc(); !m) return std::unexpected(m.error());
    // Anything but white space, comments, processing instructions or a DOCTYPE after </plist> is
    // refused.
    if (pos_ != s_.size()) return fail("text after </plist>");
    return value;
  }

 private:
  struct Tag {
    std::string name;
    bool empty = false;  // <name/>
  };

  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fmt::format("{} at byte {}", what, pos_));
  }

  // pos_ never passes the end of the text, so substr is always in range.
  bool at(std::string_view what) const { return s_.substr(pos_).starts_with(what); }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // Skips up to and past `end`.
  std::expected<void, std::string> skip_past(std::string_view end, std::string_view what) {
    // On failure pos_ is left where the search began, so the error names the start of the
    // unterminated construct.
    const size_t found = s_.find(end, pos_);
    if (found == std::string_view::npos) return fail(fmt::format("an unterminated {}", what));
    pos_ = found + end.size();
    return {};
  }

  // White space, comments, processing instructions and the DOCTYPE.
  std::expected<void, std::string> misc() {
    for (;;) {
      skip_space();
      if (at("<!--")) {
        if (auto r = skip_past("-->", "comment"); !r) return r;
      } else if (at("<?")) {
        if (auto r = skip_past("?>", "processing instruction"); !r) return r;
      } else if (at("<!DOCTYPE")) {
        // An internal subset in brackets may hold '>' of its own.
        const size_t bracket = s_.find('[', pos_), close = s_.find('>', pos_);
        // Only a '[' before the first '>' opens an internal subset: for <!DOCTYPE plist [<!ENTITY
        // x "y">]> the reader jumps to the first ']' and then past the next '>', so the '>' inside
        // the subset is skipped.
        if (bracket != std::string_view::npos && bracket < close) {
          pos_ = bracket;
          if (auto r = skip_past("]", "DOCTYPE"); !r) return r;
        }
        if (auto r = skip_past(">", "DOCTYPE"); !r) return r;
      } else {
        return {};
      }
    }
  }

  std::expected<void, std::string> open_tag(Tag& tag) {
    // An end tag is not an element, so a value missing where "</" stands is refused here.
    if (!at("<") || at("</")) return fail("an element was expected");
    ++pos_;
    const size_t start = pos_;
    while (pos_ < s_.size() && !is_space(s_[pos_]) && s_[pos_] != '>' && s_[pos_] != '/') ++pos_;
    tag.name = std::string(s_.substr(start, pos_ - start));
    if (tag.name.empty()) return fail("an element without a name");
    // Attributes (plist's version) are not used; quoted values may hold '>'.
    char quote = 0;
    // Attributes are skipped, not parsed; a '>' inside a quoted value does not end the tag, while
    // a bare '<' does.
    for (; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return fail("'<' inside a tag");
      } else if (c == '>') {
        // Empty only when the byte just before '>' is '/', outside quotes; <a x="/"> is therefore
        // not empty.
        tag.empty = pos_ > start && s_[pos_ - 1] == '/';
        ++pos_;
        return {};
      }
    }
    return fail("an unterminated tag");
  }

  std::expected<void, std::string> close_tag(std::string_view name) {
    const std::string want = fmt::format("</{}", name);
    // Matches "</name" and then requires '>' after optional white space, so "</dict >" passes and
    // "</dictx>" fails.
    if (!at(want)) return fail(fmt::format("</{}> was expected", name));
    pos_ += want.size();
    skip_space();
    if (!at(">")) return fail(fmt::format("</{}> was expected", name));
    ++pos_;
    return {};
  }

  // Character data up to the element's end tag, entities decoded.
  std::expected<std::string, std::string> text_of(const Tag& tag) {
    std::string out;
    if (tag.empty) return out;
    while (pos_ < s_.size() && s_[pos_] != '<') {
      const char c = s_[pos_];
      if (c != '&') {
        out += c;
        ++pos_;
        continue;
      }
      const size_t semi = s_.find(';', pos_);
      // The ';' must come within twelve bytes of the '&', which fits every name accepted below,
      // such as "&#x10FFFF;".
      if (semi == std::string_view::npos || semi - pos_ > 12) return fail("a bad entity");
      const std::string_view name = s_.substr(pos_ + 1, semi - pos_ - 1);
      if (name == "amp")
        out += '&';
      else if (name == "lt")
        out += '<';
      else if (name == "gt")
        out += '>';
      else if (name == "quot")
        out += '"';
      else if (name == "apos")
        out += '\'';
      else if (name.starts_with('#')) {
        // Only a lowercase x marks a hexadecimal reference: "&#x41;" and "&#65;" both append "A",
        // encoded as UTF-8.
        const bool hex = name.size() > 1 && name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        std::uint32_t code = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !valid_xml_char(code))
          return fail("a bad character reference");
        base::append_utf8(out, code);
      } else {
        return fail("an unknown entity");
      }
      pos_ = semi + 1;
    }
    if (auto c = close_tag(tag.name); !c) return std::unexpected(c.error());
    return out;
  }

  Result value() {
    // The outermost value is depth 1, so 32 nested arrays pass and a 33rd fails. depth_ is
    // restored on failure too.
    if (++depth_ > kMaxPlistDepth) return fail("nesting too deep");
    auto v = value_inner();
    --depth_;
    return v;
  }

  Result value_inner() {
    Tag tag;
    if (auto t = open_tag(tag); !t) return std::unexpected(t.error());
    PlistValue v;
    if (tag.name == "dict") {
      v.kind = Kind::Dict;
      if (tag.empty) return v;
      for (;;) {
        if (auto m = misc(); !m) return std::unexpected(m.error());
        if (at("</")) break;
        Tag key;
        if (auto t = open_tag(key); !t) return std::unexpected(t.error());
        if (key.name != "key") return fail("a key was expected in a dict");
        auto name = text_of(key);
        if (!name) return std::unexpected(name.error());
        // Keys are compared linearly against those already read; the first repeat is refused with
        // its name.
        for (const auto& k : v.keys)
          if (k == *name) return fail(fmt::format("the key {:?} is given twice", *name));
        if (auto m = misc(); !m) return std::unexpected(m.error());
        auto item = value();
        if (!item) return item;
        // The key is stored only after its value parsed, so keys[i] always belongs to items[i].
        v.keys.push_back(std::move(*name));
        v.items.push_back(std::move(*item));
      }
      // The loop ended on some "</", which must be </dict> itself.
      if (auto c = close_tag("dict"); !c) return std::unexpected(c.error());
      return v;
    }
    if (tag.name == "array") {
      v.kind = Kind::Array;
      if (tag.empty) return v;
      for (;;) {
        if (auto m = misc(); !m) return std::unexpected(m.error());
        if (at("</")) break;
        auto item = value();
        if (!item) return item;
        v.items.push_back(std::move(*item));
      }
      if (auto c = close_tag("array"); !c) return std::unexpected(c.error());
      return v;
    }
    if (tag.name == "true" || tag.name == "false") {
      v.kind = Kind::Bool;
      v.boolean = tag.name == "true";
      // <true></true> is also accepted, but nothing, not even white space, may stand between the
      // two tags, since close_tag is tried at once.
      if (!tag.empty) {
        if (auto c = close_tag(tag.name); !c) return std::unexpected(c.error());
      }
      return v;
    }
    // Elements whose content is text; only integer is interpreted, the rest keep their text as
    // written, unchecked.
    static constexpr struct {
      std::string_view name;
      Kind kind;
    } kTextual[] = {{"string", Kind::String},
                    {"integer", Kind::Integer},
                    {"real", Kind::Real},
                    {"date", Kind::Date},
                    {"data", Kind::Data}};
    for (const auto& t : kTextual) {
      if (tag.name != t.name) continue;
      auto text = text_of(tag);
      if (!text) return std::unexpected(text.error());
      v.kind = t.kind;
      if (t.kind == Kind::Integer) {
        // Surrounding white space and one leading '+' are allowed: " +42 " gives 42, while "0x10",
        // "4.0" and values beyond int64 are refused.
        const std::string digits = base::trim_white_space(*text);
        const char* first = digits.data();
        if (!digits.empty() && digits.front() == '+') ++first;
        auto [end, ec] = std::from_chars(first, digits.data() + digits.size(), v.integer);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
          return fail(fmt::format("{:?} is not an integer", *text));
      } else {
        v.text = std::move(*text);
      }
      return v;
    }
    return fail(fmt::format("unknown element <{}>", tag.name));
  }

  // A view: the text must outlive the Reader, which parse_plist ensures by using the Reader within
  // the call.
  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

std::unexpected<std::string> job_error(std::string_view what) { return std::unexpected(std::string(what)); }

}  // namespace

// Linear search returning the first match; the parser keeps keys unique. For a non-dict, keys is
// empty and the result is nullptr.
const PlistValue* PlistValue::find(std::string_view key) const {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

std::expected<PlistValue, std::string> parse_plist(std::string_view text) {
  // The size limit and the UTF-8 check come before any parsing, so the Reader only sees bounded,
  // valid UTF-8.
  if (text.size() > kMaxPlistBytes) return std::unexpected(std::string("the property list is too large"));
  if (auto bad = base::utf8_error(text))
    return std::unexpected(fmt::format("the property list is not UTF-8: {}", *bad));
  return Reader(text).document();
}

bool is_valid_label(std::string_view label) {
  // "com.drovane.agent" passes; "", ".hidden", "-x", "a/b" and any 256-byte label fail.
  if (label.empty() || label.size() > 255 || label.front() == '.' || label.front() == '-') return false;
  for (char c : label) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<AgentJob, std::string> job_from_plist(const PlistValue& root) {
  if (root.kind != Kind::Dict) return job_error("the property list does not hold a dict");
  AgentJob job;
  const PlistValue* label = root.find("Label");
  if (!label || label->kind != Kind::String) return job_error("Label is missing or not a string");
  if (!is_valid_label(label->text)) return job_error(fmt::format("Label {:?} is not a usable label", label->text));
  job.label = label->text;
  // Any Program key, of whatever kind, is refused, even beside ProgramArguments.
  if (root.find("Program")) return job_error("Program is not supported: the program is the first of ProgramArguments");
  const PlistValue* args = root.find("ProgramArguments");
  if (!args || args->kind != Kind::Array || args->items.empty())
    return job_error("ProgramArguments is missing or not a non-empty array");
  // Each element must be a string; the first that is not ends the read.
  for (const auto& a : args->items) {
    if (a.kind != Kind::String) return job_error("ProgramArguments holds something other than strings");
    job.arguments.push_back(a.text);
  }
  // Never a program found through PATH by its bare name.
  if (!job.arguments.front().starts_with('/'))
    return job_error(fmt::format("the program {:?} is not an absolute path", job.arguments.front()));
  // Absent RunAtLoad keeps the default false.
  if (const PlistValue* v = root.find("RunAtLoad")) {
    if (v->kind != Kind::Bool) return job_error("RunAtLoad is not a boolean");
    job.run_at_load = v->boolean;
  }
  if (const PlistValue* v = root.find("KeepAlive")) {
    if (v->kind == Kind::Bool) {
      job.keep_alive = v->boolean ? KeepAlive::Always : KeepAlive::Never;
    } else if (v->kind == Kind::Dict) {
      // Any other condition in the dict is refused; an empty dict {} passes and leaves keep_alive
      // at Never.
      for (const auto& k : v->keys)
        if (k != "SuccessfulExit") return job_error(fmt::format("KeepAlive condition {:?} is not supported", k));
      if (const PlistValue* s = v->find("SuccessfulExit")) {
        if (s->kind != Kind::Bool) return job_error("KeepAlive's SuccessfulExit is not a boolean");
        job.keep_alive = s->boolean ? KeepAlive::AfterSuccess : KeepAlive::AfterFailure;
      }
    } else {
      return job_error("KeepAlive is neither a boolean nor a dict");
    }
  }
  if (const PlistValue* v = root.find("ThrottleInterval")) {
    // Both bounds are inclusive; an absent key leaves the default of 10 seconds.
    if (v->kind != Kind::Integer || v->integer < 0 || v->integer > kMaxThrottleInterval)
      return job_error("ThrottleInterval is not an integer from 0 to 86400");
    job.throttle_interval = v->integer;
  }
  return job;
}

std::expected<AgentJob, std::string> read_agent_job(const std::filesystem::path& path) {
  // read_small_file enforces the same size limit before parsing.
  auto text = read_small_file(path, kMaxPlistBytes);
  if (!text) return std::unexpected(text.error());
  auto root = parse_plist(*text);
  if (!root) return std::unexpected(root.error());
  return job_from_plist(*root);
}

std::string_view keep_alive_text(KeepAlive k) {
  switch (k) {
    case KeepAlive::Never:
      return "false";
    case KeepAlive::Always:
      return "true";
    case KeepAlive::AfterFailure:
      return "successful exit false";
    case KeepAlive::AfterSuccess:
      return "successful exit true";
  }
  // Reached only for a value outside the enumerators.
  return "false";
}

}  // namespace drovane::service::launchctl
