// The test agent: plays the agent viewer's side of a native session against
// the target app (see agent_options.h for the command line).
#include <csignal>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "agent_script.h"
#include "agent_session.h"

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
    if (e)
      result = std::unexpected(std::string("exception during path set-up"));
    else
      result = std::move(r);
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

  // Everything below runs on this thread: handlers, decoding and the steps.
  AgentScript script(
      *opts, [&](std::span<const uint8_t> m) { return session.send(m); }, say);
  session.on_any([&](std::span<const uint8_t> m) { script.on_message(m); });
  if (auto s = script.start(); !s) {
    say("ERROR " + s.error());
    return 1;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts->timeout_s);
  bool finished = false;
  session.pump_until(deadline, [&] { return finished = script.advance(); });
  if (!finished) finished = script.advance();
  if (script.failed()) {
    say("ERROR " + script.error());
    return 1;
  }
  if (!finished) {
    say("ERROR timed out waiting for " + script.waiting_for());
    return 1;
  }
  // Keep serving a while: the target's last acknowledgements and echoes go
  // out, and after SessionEnd the target has time to exit.
  session.pump_until(std::chrono::steady_clock::now() + std::chrono::seconds(opts->hold_s), nullptr);
  return 0;
}
