/*
 * Turns JSON text into a Node tree through nlohmann's SAX interface, refusing repeated keys,
 * binary values and nesting past kMaxDepth, then reads that tree as typed record fields with error
 * messages. TreeBuilder gets the parser's callbacks in document order: opening a container places
 * it and pushes a pointer to it plus a fresh key set, scalars are placed into the innermost open
 * container, and closing pops both. The first failure is kept in error_, and returning false from
 * a callback stops the parse. parse wraps the run, and record_fields, as_string, as_u64 and as_u32
 * then read the finished tree.
 */
#include "strict_json.h"

#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace drovane::updater::json {
namespace {

// SAX handler for sax_parse: every callback returns false to stop the parse at once, true to go
// on.
class TreeBuilder {
 public:
  bool null() { return put(Node{}); }
  bool boolean(bool b) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = b;
    return put(std::move(n));
  }
  // Non-negative values go to Unsigned so a number has the same kind whichever callback reports
  // it, e.g. 7 becomes Unsigned 7 and -3 becomes Negative -3.
  bool number_integer(std::int64_t v) {
    Node n;
    if (v < 0) {
      n.kind = Node::Kind::Negative;
      n.negative_value = v;
    } else {
      n.kind = Node::Kind::Unsigned;
      n.unsigned_value = static_cast<std::uint64_t>(v);
    }
    return put(std::move(n));
  }
  bool number_unsigned(std::uint64_t v) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_value = v;
    return put(std::move(n));
  }
  // Keeps the number's text as the parser read it rather than the double, so describe can show it
  // unchanged.
  bool number_float(double, const std::string& written) {
    Node n;
    n.kind = Node::Kind::Float;
    n.text = written;
    return put(std::move(n));
  }
  bool string(std::string& s) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(s);
    return put(std::move(n));
  }
  bool binary(nlohmann::json::binary_t&) { return fail("binary value"); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  // keys_.back() is the key set of the innermost open object, so in {"a":1,"a":2} the second
  // insert fails; the key waits in pending_key_ until its value is placed.
  bool key(std::string& k) {
    if (!keys_.back().insert(k).second) return fail(fmt::format("duplicate key `{}`", k));
    pending_key_ = std::move(k);
    return true;
  }
  // A syntax error becomes the failure message, without the library's bracketed error code.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return fail(std::string(what));
  }

  // Callable on an rvalue only, since it moves the root or the error out of the builder.
  std::expected<Node, std::string> result() && {
    if (!error_.empty()) return std::unexpected(std::move(error_));
    return std::move(root_);
  }
  bool failed() const { return !error_.empty(); }

 private:
  // Only the first message is kept, so a later parse_error cannot hide the reason that stopped the
  // parse.
  bool fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    return false;
  }
  // Returns where the node now lives, so open can push it; a node in an object pairs with the key
  // the previous key callback stored.
  Node* place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& top = *stack_.back();
    if (top.kind == Node::Kind::Array) {
      top.items.push_back(std::move(n));
      return &top.items.back();
    }
    top.members.push_back(Member{std::move(pending_key_), std::move(n)});
    return &top.members.back().value;
  }
  bool put(Node n) {
    place(std::move(n));
    return true;
  }
  bool open(Node::Kind kind) {
    // stack_.size() counts open containers: with kMaxDepth 32, the 33rd nested container fails.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) return fail("nesting too deep");
    Node n;
    n.kind = kind;
    // Only the innermost container grows while it is open, so the pointers to
    // its ancestors stay valid.
    stack_.push_back(place(std::move(n)));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  Node root_;
  // Pointers into root_'s tree, innermost container last.
  std::vector<Node*> stack_;
  // One key set per open container, kept in step with stack_; an array's set stays empty.
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
  std::string error_;
};

// E.g. record "Manifest", field "size" gives "field `size` of struct Manifest".
std::string where(std::string_view record, std::string_view field) {
  return fmt::format("field `{}` of struct {}", field, record);
}

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
  TreeBuilder b;
  bool ok = false;
  try {
    // The final true makes the parser require the input to end after the value; library exceptions
    // become the error text.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A false result with no message from the builder still reports a failure.
  if (!ok && !b.failed()) return std::unexpected(std::string("invalid JSON"));
  return std::move(b).result();
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_value);
    case Node::Kind::Negative:
      return fmt::format("integer `{}`", n.negative_value);
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", n.text);
    case Node::Kind::String:
      return "a string";
    case Node::Kind::Array:
      return "an array";
    case Node::Kind::Object:
      return "an object";
  }
  return "a value";
}

// An array is read by position and must have exactly names.size() items; an object is read by
// name, unknown keys are skipped and any absent name fails. E.g. names {"a","b"}: [1,2] gives a=1,
// b=2; {"b":2} fails with missing field `a`.
std::expected<std::vector<const Node*>, std::string> record_fields(const Node& n, std::string_view record,
                                                                   const std::vector<std::string_view>& names) {
  std::vector<const Node*> out(names.size(), nullptr);
  if (n.kind == Node::Kind::Array) {
    if (n.items.size() != names.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(), record, names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &n.items[i];
    return out;
  }
  if (n.kind != Node::Kind::Object)
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", describe(n), record));
  for (const auto& [key, value] : n.members) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (key == names[i]) out[i] = &value;  // repeated keys never reach here
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!out[i]) return std::unexpected(fmt::format("missing field `{}` in struct {}", names[i], record));
  }
  return out;
}

std::expected<std::string, std::string> as_string(const Node& n, std::string_view record, std::string_view field) {
  if (n.kind != Node::Kind::String)
    return std::unexpected(fmt::format("invalid type: {}, expected a string ({})", describe(n), where(record, field)));
  return n.text;
}

// A negative integer is a wrong value; any other non-integer kind, floats included, is a wrong
// type.
std::expected<std::uint64_t, std::string> as_u64(const Node& n, std::string_view record, std::string_view field) {
  if (n.kind == Node::Kind::Unsigned) return n.unsigned_value;
  if (n.kind == Node::Kind::Negative)
    return std::unexpected(fmt::format("invalid value: {}, expected u64 ({})", describe(n), where(record, field)));
  return std::unexpected(fmt::format("invalid type: {}, expected u64 ({})", describe(n), where(record, field)));
}

std::expected<std::uint32_t, std::string> as_u32(const Node& n, std::string_view record, std::string_view field) {
  // E.g. 4294967296 is one past the u32 maximum and is refused as a value.
  if (n.kind == Node::Kind::Unsigned && n.unsigned_value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fmt::format("invalid value: {}, expected u32 ({})", describe(n), where(record, field)));
  if (n.kind == Node::Kind::Unsigned) return static_cast<std::uint32_t>(n.unsigned_value);
  if (n.kind == Node::Kind::Negative)
    return std::unexpected(fmt::format("invalid value: {}, expected u32 ({})", describe(n), where(record, field)));
  return std::unexpected(fmt::format("invalid type: {}, expected u32 ({})", describe(n), where(record, field)));
}

}  // namespace drovane::updater::json
