#include <gtest/gtest.h>

#include "drovane/webrtc/ice_config.h"

using namespace drovane::webrtc;

TEST(IceConfig, StackForms) {
  WebRtcIceConfig c;
  c.urls = {"stun:127.0.0.1:9444",
            "stun:stun.drovane.example:19302",
            "turn:127.0.0.1:3478?transport=udp",
            "TURNS:relay.example",
            "stun:gate.example",
            "http://x",
            "",
            "stun:"};
  c.credentials = IceCredentials{"user name", "p@ss:w/rd"};
  const auto s = stack_ice_servers(c);
  // Every STUN server, in the configured order.
  ASSERT_EQ(s.stun_servers.size(), 3u);
  EXPECT_EQ(s.stun_servers[0].uri, "stun://127.0.0.1:9444");
  EXPECT_EQ(s.stun_servers[1].uri, "stun://stun.drovane.example:19302");
  EXPECT_EQ(s.stun_servers[1].url, "stun:stun.drovane.example:19302");
  EXPECT_EQ(s.stun_servers[2].host_port, "gate.example:3478");
  ASSERT_EQ(s.turn_servers.size(), 2u);
  EXPECT_EQ(s.turn_servers[0].uri, "turn://user%20name:p%40ss%3Aw%2Frd@127.0.0.1:3478?transport=udp");
  EXPECT_EQ(s.turn_servers[0].url, "turn:127.0.0.1:3478?transport=udp");
  EXPECT_EQ(s.turn_servers[1].uri, "turns://user%20name:p%40ss%3Aw%2Frd@relay.example:5349");
  const std::vector<std::string> unused = {"http://x", "", "stun:"};
  EXPECT_EQ(s.unused, unused);
}

TEST(IceConfig, TurnNeedsCredentialsAndDefaultsPorts) {
  WebRtcIceConfig c;
  c.urls = {"turn:127.0.0.1", "stun:gate.example"};
  const auto s = stack_ice_servers(c);
  ASSERT_EQ(s.stun_servers.size(), 1u);
  EXPECT_EQ(s.stun_servers[0].uri, "stun://gate.example:3478");
  EXPECT_TRUE(s.turn_servers.empty());
  EXPECT_EQ(s.unused, std::vector<std::string>{"turn:127.0.0.1"});
  EXPECT_TRUE(stack_ice_servers({}).stun_servers.empty());
}
