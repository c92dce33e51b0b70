#include "drovane/webrtc/ice_config.h"

#include <glib.h>

#include <string_view>

#include <fmt/format.h>

namespace drovane::webrtc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Percent-encoding of everything but the unreserved characters, so a user
// name or password cannot change how the stack splits the URI.
std::string escape_userinfo(std::string_view s) {
  gchar* e = g_uri_escape_string(std::string(s).c_str(), nullptr, FALSE);
  std::string out = e ? e : "";
  g_free(e);
  return out;
}

struct ParsedIceUrl {
  std::string scheme;     // lower case
  std::string host_port;  // host with port (default added)
  std::string query;      // with its "?", or empty
};

std::optional<ParsedIceUrl> parse_ice_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ParsedIceUrl p;
  p.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Some write "stun://host"; the standard form has no slashes.
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.find('@') != std::string_view::npos ||
      rest.find_first_of(" \t\r\n/") != std::string_view::npos)
    return std::nullopt;
  // A port is present when the last colon follows the host (and, for an IPv6
  // literal, its closing bracket).
  const auto last_colon = rest.rfind(':');
  const auto bracket = rest.rfind(']');
  const bool has_port = last_colon != std::string_view::npos &&
                        (bracket == std::string_view::npos || last_colon > bracket) &&
                        (rest.front() == '[' || rest.find(':') == last_colon);
  const std::string_view default_port = (p.scheme == "turns" || p.scheme == "stuns") ? "5349" : "3478";
  p.host_port = has_port ? std::string(rest) : fmt::format("{}:{}", rest, default_port);
  return p;
}

}  // namespace

StackIceServers stack_ice_servers(const WebRtcIceConfig& config) {
  StackIceServers out;
  for (const auto& url : config.urls) {
    const auto p = parse_ice_url(url);
    if (!p) {
      out.unused.push_back(url);
      continue;
    }
    if (p->scheme == "stun") {
      out.stun_servers.push_back(StunServer{url, p->host_port, fmt::format("stun://{}", p->host_port)});
    } else if ((p->scheme == "turn" || p->scheme == "turns") && config.credentials) {
      out.turn_servers.push_back(
          TurnServer{url, fmt::format("{}://{}:{}@{}{}", p->scheme, escape_userinfo(config.credentials->username),
                                      escape_userinfo(config.credentials->credential), p->host_port, p->query)});
    } else {
      out.unused.push_back(url);
    }
  }
  return out;
}

}  // namespace drovane::webrtc
