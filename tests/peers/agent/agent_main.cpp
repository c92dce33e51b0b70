// The test agent: plays the agent viewer's side of a native session against
// the target app (see agent_options.h for the command line).
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <fmt/format.h>

#include "agent_session.h"
#include "test_channel.h"

using namespace drovane::testagent;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto opts = parse_agent_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    say("ERROR " + opts.error());
    return 2;
  }

  asio::io_context io;
  std::optional<std::expected<AgentPath, std::string>> result;
  asio::co_spawn(io, establish_agent_path(*opts), [&](std::exception_ptr e, std::expected<AgentPath, std::string> r) {
    if (e) result = std::unexpected(std::string("exception during path set-up"));
    else result = std::move(r);
  });
  io.run();
  if (!result || !*result) {
    say("ERROR " + (result ? result->error() : std::string("path set-up did not finish")));
    return 1;
  }
  AgentPath ap = std::move(**result);
  say(fmt::format("PATH path={} relayed={} peer={}", ap.path.path, ap.path.relayed,
                  drovane::transport::format_addr(ap.path.peer_addr)));
  if (ap.proxy) ap.proxy->set_drop(opts->loss);

  AgentSession session(std::move(ap.path));
  if (!session.started()) {
    say("ERROR kcp driver did not start");
    return 1;
  }

  // Test channel: numbered messages must arrive complete and in order.
  int received = 0;
  bool out_of_order = false;
  session.on_channel(kTestChannel, [&](std::span<const uint8_t> msg) {
    auto seq = numbered_seq(msg);
    if (!seq || *seq != received) out_of_order = true;
    ++received;
    if (opts->echo) session.send(msg);
  });

  for (int i = 0; i < opts->send_count; ++i) {
    auto m = numbered_message(i);
    if (!session.send(m)) {
      say("ERROR send failed");
      return 1;
    }
  }
  say(fmt::format("SENT {}", opts->send_count));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts->timeout_s);
  session.pump_until(deadline, [&] { return received >= opts->expect_count || out_of_order; });
  say(fmt::format("RECEIVED {}", received));
  if (out_of_order || received < opts->expect_count) {
    say(out_of_order ? "ERROR test messages out of order or damaged" : "ERROR test messages missing");
    return 1;
  }
  say("DONE");
  // Keep serving a while so the target's last acknowledgements and echoes go out.
  session.pump_until(std::chrono::steady_clock::now() + std::chrono::seconds(opts->hold_s), nullptr);
  return 0;
}
