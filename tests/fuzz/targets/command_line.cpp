// The target app's argument vector (NUL-separated in the input; the program
// path comes first). Values come out trimmed, the server never empty, and the
// options, written back as the service host writes a command line, parse to
// the same options.
#include "fuzz_check.h"
#include "lifecycle/options.h"

using namespace drovane::target;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"Drovane"};
  const auto text = fuzz::text(data, size);
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto o = parse_target_options(args);
  FUZZ_CHECK(!o.server.empty() && o.server == trim_white_space(o.server));
  FUZZ_CHECK(o.key == trim_white_space(o.key));
  FUZZ_CHECK(!o.auto_join || !o.key.empty());

  std::vector<std::string> again{"Drovane",
                                 "--server",
                                 o.server,
                                 "--signal-port",
                                 std::to_string(o.signal_port),
                                 "--stun-port",
                                 std::to_string(o.stun_port),
                                 "--key",
                                 o.key};
  if (o.self_remote) again.push_back("--self-remote");
  if (o.webrtc) again.push_back("--webrtc");
  const auto p = parse_target_options(again);
  FUZZ_CHECK(p.server == o.server && p.key == o.key && p.signal_port == o.signal_port && p.stun_port == o.stun_port &&
             p.self_remote == o.self_remote && p.webrtc == o.webrtc);
  return 0;
}
