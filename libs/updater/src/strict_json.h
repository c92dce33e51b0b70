#pragma once
// A strict JSON tree for the update records. nlohmann's own tree keeps the last
// of two equal keys silently; the envelope comes from the network, so it is
// read through the SAX interface into this tree, which refuses a repeated key
// and deep nesting.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovane::updater::json {

struct Member;

struct Node {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  std::string text;  // String; Float: the number as written
  std::vector<Node> items;
  std::vector<Member> members;
};

// An object's member. A plain record rather than std::pair, whose
// constructibility checks would need Node complete inside Node.
struct Member {
  std::string key;
  Node value;
};

// Nesting deeper than this is refused (the tree is freed recursively).
inline constexpr int kMaxDepth = 32;

std::expected<Node, std::string> parse(std::string_view text);

// "a string", "an integer `-3`", ... as the record readers' messages use it.
std::string describe(const Node& n);

// Reads an object or array as a record with these field names, in this order.
// The result holds one node per field; unknown object keys are ignored.
std::expected<std::vector<const Node*>, std::string> record_fields(const Node& n, std::string_view record,
                                                                   const std::vector<std::string_view>& names);

std::expected<std::string, std::string> as_string(const Node& n, std::string_view record, std::string_view field);
std::expected<std::uint64_t, std::string> as_u64(const Node& n, std::string_view record, std::string_view field);
std::expected<std::uint32_t, std::string> as_u32(const Node& n, std::string_view record, std::string_view field);

}  // namespace drovane::updater::json
