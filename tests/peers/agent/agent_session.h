#pragma once
// The test agent's two halves: establishing the native path as the agent
// viewer does (role Host), and the session on top of it (the secure stream,
// dispatch of opened messages by their leading channel byte).
#include <functional>
#include <map>
#include <memory>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/awaitable.hpp>

#include "agent_options.h"
#include "drovane/core/native_path.h"
#include "drovane/testpeers/lossy_proxy.h"
#include "drovane/transport/secure_stream.h"

namespace drovane::testagent {

// One line to standard output, flushed (tests read it through a pipe).
void say(const std::string& line);

struct AgentPath {
  core::EstablishedPath path;
  // The proxy on the agent's leg, when --loss is given; kept for the session.
  std::unique_ptr<testpeers::LossyUdpProxy> proxy;
};

boost::asio::awaitable<std::expected<AgentPath, std::string>> establish_agent_path(AgentOptions opts);

class AgentSession {
 public:
  using Handler = std::function<void(std::span<const uint8_t> message)>;

  explicit AgentSession(core::EstablishedPath path);
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  bool started() const { return stream_ != nullptr; }

  // Handlers get the whole opened message, channel byte included.
  void on_channel(uint8_t channel, Handler h) { handlers_[channel] = std::move(h); }
  // Gets every opened message that has no handler of its own channel.
  void on_any(Handler h) { fallback_ = std::move(h); }

  // Seals and queues one message (its first byte names the channel).
  bool send(std::span<const uint8_t> message);

  // Dispatches received messages until `until`, or earlier once `done` holds.
  void pump_until(std::chrono::steady_clock::time_point until, const std::function<bool()>& done);

  uint64_t unopened() const { return unopened_; }

 private:
  std::shared_ptr<transport::SecureStream> stream_;  // null when it could not start
  std::map<uint8_t, Handler> handlers_;
  Handler fallback_;
  uint64_t unopened_ = 0;
};

}  // namespace drovane::testagent
