/*
 * Turns the test agent's argument list into AgentOptions. Each flag is matched in turn; a flag
 * that takes a value consumes the next argument, and a number must fill its whole argument. After
 * the loop, the combined options are checked for required fields and ranges, and the STUN and
 * relay addresses default to the gate host. The first problem found ends parsing with a one-line
 * message, which main prints after "ERROR" before exiting with 2.
 */
#include "agent_options.h"

#include <charconv>

namespace drovane::testagent {

std::string AgentOptions::gate_host() const {
  if (!gate.empty() && gate.front() == '[') return gate.substr(0, gate.find(']') + 1);
  return gate.substr(0, gate.rfind(':'));
}

namespace {
template <class T>
std::expected<T, std::string> number(const std::string& flag, const std::string& v) {
  T out{};
  // std::from_chars takes no leading whitespace and no '+', and the end pointer must reach the end
  // of the string. So "12" parses, while " 12", "12s" and "" are refused. A value out of range for
  // T comes back as an error code and is refused too.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::unexpected("bad value for " + flag + ": " + v);
  return out;
}

// "A,B" with two numbers of type T.
template <class T>
std::expected<std::pair<T, T>, std::string> number_pair(const std::string& flag, const std::string& v) {
  // Splits at the first comma only, so "3,4,5" leaves "4,5" for the second number, which then
  // fails. Whichever half fails, the message quotes the whole value.
  auto comma = v.find(',');
  if (comma == std::string::npos) return std::unexpected("bad value for " + flag + " (want A,B): " + v);
  auto a = number<T>(flag, v.substr(0, comma));
  auto b = number<T>(flag, v.substr(comma + 1));
  if (!a || !b) return std::unexpected("bad value for " + flag + " (want A,B): " + v);
  return std::pair<T, T>{*a, *b};
}
}  // namespace

std::expected<AgentOptions, std::string> parse_agent_options(const std::vector<std::string>& args) {
  AgentOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the following argument by advancing the loop index, so the loop's own ++i then
    // moves past the value. A value flag in last position has nothing to take and ends parsing
    // with an error.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected("missing value for " + a);
      return args[++i];
    };
// The target expression is evaluated only after a value was obtained, so "--chat" without a text
// appends no empty element. Each --chat appends one line, while any other repeated value flag
// keeps its last value.
#define TAKE(target)                           \
  do {                                         \
    auto v = value();                          \
    if (!v) return std::unexpected(v.error()); \
    target = *v;                               \
  } while (0)
#define TAKE_NUM(T, target)                    \
  do {                                         \
    auto v = value();                          \
    if (!v) return std::unexpected(v.error()); \
    auto n = number<T>(a, *v);                 \
    if (!n) return std::unexpected(n.error()); \
    target = *n;                               \
  } while (0)
#define TAKE_PAIR(T, target)                   \
  do {                                         \
    auto v = value();                          \
    if (!v) return std::unexpected(v.error()); \
    auto n = number_pair<T>(a, *v);            \
    if (!n) return std::unexpected(n.error()); \
    target = *n;                               \
  } while (0)
    // Flags are compared exactly; anything else, including a stray positional argument, is refused
    // as an unknown option.
    if (a == "--gate")
      TAKE(o.gate);
    else if (a == "--key")
      TAKE(o.key);
    else if (a == "--stun")
      TAKE(o.stun);
    else if (a == "--relay")
      TAKE(o.relay);
    else if (a == "--device")
      TAKE(o.device);
    else if (a == "--slot")
      TAKE_NUM(int, o.slot);
    else if (a == "--no-punch")
      o.no_punch = true;
    else if (a == "--loss")
      TAKE_NUM(double, o.loss);
    else if (a == "--loss-seed")
      TAKE_NUM(uint64_t, o.loss_seed);
    else if (a == "--send-count")
      TAKE_NUM(int, o.send_count);
    else if (a == "--expect-count")
      TAKE_NUM(int, o.expect_count);
    else if (a == "--echo")
      o.echo = true;
    else if (a == "--timeout")
      TAKE_NUM(int, o.timeout_s);
    else if (a == "--hold")
      TAKE_NUM(int, o.hold_s);
    else if (a == "--frames")
      TAKE_NUM(int, o.frames);
    else if (a == "--png")
      TAKE(o.png_path);
    else if (a == "--h264")
      TAKE(o.h264_path);
    else if (a == "--watch-pixel")
      TAKE_PAIR(uint32_t, o.watch_pixel);
    else if (a == "--move")
      TAKE_PAIR(float, o.move);
    else if (a == "--chat")
      TAKE(o.chats.emplace_back());
    else if (a == "--expect-chat")
      TAKE(o.expect_chat);
    else if (a == "--list-dir")
      TAKE(o.list_dir);
    else if (a == "--clip-send")
      TAKE(o.clip_send);
    else if (a == "--expect-clip")
      TAKE(o.expect_clip);
    else if (a == "--end")
      o.end = true;
    else
      return std::unexpected("unknown option " + a);
#undef TAKE
#undef TAKE_NUM
#undef TAKE_PAIR
  }
  // These checks run only after every argument was read, so the order of flags on the command line
  // does not matter. A gate without a colon has no port and is refused here.
  if (o.gate.empty() || o.gate.rfind(':') == std::string::npos) return std::unexpected("--gate HOST:PORT is required");
  if (o.key.empty()) return std::unexpected("--key is required");
  if (o.loss < 0 || o.loss > 1) return std::unexpected("--loss must be between 0 and 1");
  if (o.timeout_s <= 0) return std::unexpected("--timeout must be positive");
  if (o.slot < 0 || o.slot > 255) return std::unexpected("--slot must be between 0 and 255");
  if (o.hold_s < 0) return std::unexpected("--hold must not be negative");
  if (o.frames < 0 || o.send_count < 0 || o.expect_count < 0) return std::unexpected("counts must not be negative");
  // Written as a negated range so that a NaN, which from_chars accepts as "nan", fails as well.
  if (o.move && !(o.move->first >= 0 && o.move->first <= 1 && o.move->second >= 0 && o.move->second <= 1))
    return std::unexpected("--move coordinates must be between 0 and 1");
  if (o.list_dir && o.list_dir->empty()) return std::unexpected("--list-dir needs a path");
  if (o.stun.empty()) o.stun = o.gate_host() + ":9444";
  if (o.relay.empty()) o.relay = o.gate_host() + ":9445";
  return o;
}

}  // namespace drovane::testagent
