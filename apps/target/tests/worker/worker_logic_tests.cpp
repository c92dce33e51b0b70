// The session worker's own rules: which gates the lookup asks, which gate the
// session then uses, the browser road's ICE list and the user's message for a
// failed attempt.
#include <gtest/gtest.h>

#include "drovane/core/errors.h"
#include "worker/session_worker.h"

using namespace drovane::target;
using drovane::core::CoreError;
using drovane::core::KeyLookupResult;

TEST(GateList, PrimaryInAnyCaseAsksBothGatesInOrder) {
  const std::vector<std::string> both = {"gate1.drovane.example", "gate2.drovane.example"};
  EXPECT_EQ(build_gate_list("gate1.drovane.example"), both);
  EXPECT_EQ(build_gate_list("GATE1.Drovane.EXAMPLE"), both);
  EXPECT_EQ(build_gate_list("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(build_gate_list("gate1.drovane.example.other"), std::vector<std::string>{"gate1.drovane.example.other"});
  EXPECT_EQ(build_gate_list("gate2.drovane.example"), std::vector<std::string>{"gate2.drovane.example"});
}

TEST(GateChoice, FollowsTheLookup) {
  // A named gate different from the one asked: used, and the change is logged.
  auto c = choose_gate_host("gate1.drovane.example", KeyLookupResult{"gate1.drovane.example", "gate7.drovane.example"});
  EXPECT_EQ(c.host, "gate7.drovane.example");
  ASSERT_TRUE(c.log_line);
  EXPECT_EQ(*c.log_line, "키 게이트 조회: gate1.drovane.example → gate7.drovane.example");
  // The same name: no line.
  c = choose_gate_host("127.0.0.1", KeyLookupResult{"127.0.0.1", "127.0.0.1"});
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_FALSE(c.log_line);
  // The comparison is exact text: another case counts as another gate.
  c = choose_gate_host("a.example", KeyLookupResult{"a.example", "A.example"});
  EXPECT_EQ(c.host, "A.example");
  EXPECT_TRUE(c.log_line);
  // No gate named: the answering gate (the second of the list here).
  c = choose_gate_host("gate1.drovane.example", KeyLookupResult{"gate2.drovane.example", std::nullopt});
  EXPECT_EQ(c.host, "gate2.drovane.example");
  EXPECT_FALSE(c.log_line);
  // A failed lookup falls back to the given host.
  c = choose_gate_host("gate1.drovane.example", std::unexpected(CoreError::signaling("ws closed")));
  EXPECT_EQ(c.host, "gate1.drovane.example");
  ASSERT_TRUE(c.log_line);
  EXPECT_EQ(*c.log_line, "키 게이트 조회 실패(signaling: ws closed) → 입력 server 폴백");
}

TEST(UserMessage, ByKindOfTheError) {
  const std::string unknown =
      "상담원 번호를 찾을 수 없습니다. 번호를 다시 확인하거나 상담원에게 새 번호를 받아 주세요.";
  const std::string ended = "상담원이 연결 대기를 끝냈습니다. 상담원에게 새 번호를 받아 주세요.";
  const std::string no_offer = "상담원이 연결을 시작하지 않았습니다. 상담원에게 확인한 뒤 다시 시도해 주세요.";
  struct Case {
    StartError error;
    StartErrorKind kind;
    std::string message;
  } cases[] = {
      // The gate's refusals, on either road.
      {start_error_from(CoreError::rejected("unknown_or_closed_key")), StartErrorKind::UnknownKey, unknown},
      {start_error_from(CoreError::rejected("session_ended")), StartErrorKind::WaitEnded, ended},
      // The browser signalling's offer wait.
      {start_error_from(CoreError::signaling("webrtc offer wait timeout")), StartErrorKind::NoOffer, no_offer},
      // The code anywhere in the reason, the unknown key first; the case
      // counts, and other reasons show the error's text.
      {start_error_from(CoreError::rejected("session_ended, unknown_or_closed_key")), StartErrorKind::UnknownKey,
       unknown},
      {start_error_from(CoreError::rejected("key 123456: session_ended")), StartErrorKind::WaitEnded, ended},
      {start_error_from(CoreError::rejected("UNKNOWN_OR_CLOSED_KEY")), StartErrorKind::Other,
       "연결 실패: rejected: UNKNOWN_OR_CLOSED_KEY"},
      {start_error_from(CoreError::rejected("full")), StartErrorKind::Other, "연결 실패: rejected: full"},
      // The same texts under another kind are no refusal and no offer wait.
      {start_error_from(CoreError::signaling("session_ended")), StartErrorKind::Other,
       "연결 실패: signaling: session_ended"},
      {start_error_from(CoreError::io("webrtc offer wait timeout")), StartErrorKind::Other,
       "연결 실패: io: webrtc offer wait timeout"},
      {start_error_from(CoreError::punch("타임아웃")), StartErrorKind::Other, "연결 실패: punch: 타임아웃"},
      // The signalling ended without a connection.
      {no_connection_error(), StartErrorKind::NoConnection, "연결 실패: 상담원과 연결하지 못했습니다."},
      {StartError{StartErrorKind::Other, ""}, StartErrorKind::Other, "연결 실패: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.error.text;
    EXPECT_EQ(user_message_for_error(c.error), c.message) << c.error.text;
  }
}

TEST(IceServers, EnvironmentOverridesUnlessBlank) {
  const std::vector<std::string> dflt = {"stun:gate.example:9444", std::string(kPublicStunUrl)};
  EXPECT_EQ(webrtc_ice_servers("gate.example", 9444, std::nullopt), dflt);
  EXPECT_EQ(webrtc_ice_servers("gate.example", 9444, std::string("")), dflt);
  EXPECT_EQ(webrtc_ice_servers("gate.example", 9444, std::string(" \t ")), dflt);
  // A value with blanks around it is kept as it is, as the only entry.
  EXPECT_EQ(webrtc_ice_servers("gate.example", 9444, std::string("  stun:127.0.0.1:3478 ")),
            std::vector<std::string>{"  stun:127.0.0.1:3478 "});
  EXPECT_TRUE(kPublicStunUrl.starts_with("stun:"));
  EXPECT_TRUE(kPublicStunUrl.ends_with(":19302"));
}
