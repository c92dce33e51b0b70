#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <utility>  // before awaitable.hpp (Boost 1.74)
#include <vector>

#include <boost/asio/awaitable.hpp>

// The ICE configuration of the WebRTC road and how it is handed to the stack.
namespace drovane::webrtc {

struct IceCredentials {
  std::string username;
  std::string credential;
};

// Built by the session worker; used for every peer connection of a session.
struct WebRtcIceConfig {
  std::vector<std::string> urls;              // "stun:host:port", "turn:host:port?transport=udp", ...
  std::optional<IceCredentials> credentials;  // applied to the TURN entries
  bool relay_only = false;                    // relay candidates only
};

// The stack takes one STUN server and any number of TURN servers as URIs of
// its own form ("stun://host:port", "turn://user:pass@host:port"). The STUN
// servers are listed in the configured order (the first that answers goes to
// the stack); entries it cannot take (TURN without credentials, an unknown
// scheme) are listed in `unused`.
struct TurnServer {
  std::string url;  // as configured, without credentials (for logs)
  std::string uri;  // the stack's form, credentials included
};
struct StunServer {
  std::string url;        // as configured
  std::string host_port;  // where to ask, default port added
  std::string uri;        // the stack's form
};
struct StackIceServers {
  std::vector<StunServer> stun_servers;
  std::vector<TurnServer> turn_servers;
  std::vector<std::string> unused;
};
StackIceServers stack_ice_servers(const WebRtcIceConfig& config);

// How long one STUN server has to answer its request before the next one is
// asked.
inline constexpr std::chrono::milliseconds kStunProbeWait{500};

// Asks the STUN servers in order, one Binding request each, and gives the
// first that answered within `wait` of its request, its `uri` naming the
// address that answered; nothing when none did. Names are looked up first,
// off the caller's strand, which goes on serving meanwhile, for as long as
// the resolver may take; a name answered once is not looked up again in the
// process. Each outcome is written to the WebRTC state log.
boost::asio::awaitable<std::optional<StunServer>> first_answering_stun_server(std::vector<StunServer> servers,
                                                                              std::chrono::milliseconds wait);

}  // namespace drovane::webrtc
