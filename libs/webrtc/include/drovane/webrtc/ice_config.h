#pragma once
#include <optional>
#include <string>
#include <vector>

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
// its own form ("stun://host:port", "turn://user:pass@host:port"). Entries it
// cannot take (a second STUN server, TURN without credentials, an unknown
// scheme) are listed in `unused`.
struct TurnServer {
  std::string url;  // as configured, without credentials (for logs)
  std::string uri;  // the stack's form, credentials included
};
struct StackIceServers {
  std::optional<std::string> stun_server;
  std::vector<TurnServer> turn_servers;
  std::vector<std::string> unused;
};
StackIceServers stack_ice_servers(const WebRtcIceConfig& config);

}  // namespace drovane::webrtc
