// Gate message writer and reader. The writer is checked byte for byte against
// Python's json module for every ClientMsg variant; the reader against a table
// of accepted and refused frames.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drovane/core/errors.h"
#include "drovane/core/gate_messages.h"

using namespace drovane::core;
using M = ClientMsg;

namespace {

// One string that exercises every escaping rule: a quote, a backslash followed by a letter, a real
// newline, low control bytes, tab, backspace, form feed, carriage return, slash, DEL and two-,
// three- and four-byte UTF-8 characters.
const std::string T = "q\"b\\n\n\x01\x1f\t\b\f\r/\x7f 한글 é 😀";
// Candidates are given public address first, then local, which is the order they are written as
// public_addr and local_addr.
const Candidates C{"203.0.113.7:40000", "192.168.1.20:40000"};

std::vector<ClientMsg> all_variants() {
  return {
      M::DiscoverGate{{"gate1.drovane.example", T}},
      M::LookupKeyGate{"123456"},
      M::Login{T, "p\"w", ""},
      M::VerifyOtp{"id", "pw", "000111", true, "mac", T, "dev-1"},
      M::ConsoleSessionNew{"dev-1"},
      M::ConsoleResume{"tok"},
      M::ConsoleLogout{T},
      M::Issue{INT64_MIN},
      M::IssueSlot{INT64_MAX, 255, false},
      M::CancelIssued{"654321"},
      M::Join{"123456", C},
      M::HostCandidates{{T, ""}},
      M::Resume{"123456", "t", true, C},
      M::DeviceRegister{"id", "pw", T, "d", std::nullopt, "10.0.0.2", std::nullopt},
      M::DeviceHeartbeat{},
      M::SessionKeepalive{"123456", "relay", true},
      M::SessionHeartbeat{"123456"},
      M::DeviceSessionEnded{"123456"},
      M::DeviceUnregister{},
      M::DeviceList{"id", T},
      M::RemoveDevice{"id", "pw", "d"},
      M::RenameDevice{"id", "pw", "d", T},
      M::ConnectDevice{"d", "123456", 0, true},
      M::TargetReady{"123456"},
      M::WakeDevice{"id", "pw", "d", "relay", std::nullopt, 65535},
      M::WebRtcJoin{"123456"},
      M::WebRtcOffer{"123456", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
      M::WebRtcAnswer{"123456", T},
      M::WebRtcIce{"123456", "diag:" + T},
      M::WebRtcResume{"123456", "tok"},
      M::GamepadList{},
      M::GamepadSave{"l1", T, "{\"a\":1}"},
      M::GamepadDelete{"l1"},
  };
}

std::vector<std::string> python_reference() {
  // The path is glued from the DROVANE_SOURCE_DIR macro by string-literal concatenation, and the
  // interpreter path is fixed.
  const std::string cmd = "/usr/bin/python3 " DROVANE_SOURCE_DIR "/libs/core/tests/gate/client_msg_vectors.py";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  // If the process cannot be started, no lines come back, and the caller's size check then fails
  // with "reference script output".
  if (!p) return lines;
  std::string cur;
  // Reads byte by byte and splits on newline. Trailing text without a final newline is never
  // pushed, so the script must end every message line with one.
  for (int c; (c = fgetc(p)) != EOF;) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  // The script's exit status is ignored; a failing script shows up only through a wrong line
  // count.
  pclose(p);
  return lines;
}

}  // namespace

TEST(GateWriter, EveryVariantMatchesPythonJsonByteForByte) {
  const auto msgs = all_variants();
  // Fails as soon as a variant is added to ClientMsg without a message here.
  ASSERT_EQ(msgs.size(), std::variant_size_v<ClientMsg::Variant>);
  const auto ref = python_reference();
  ASSERT_EQ(ref.size(), msgs.size()) << "reference script output";
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    // Guards the pairing: position i must hold variant i, or the reference line would be compared
    // with the wrong message.
    ASSERT_EQ(msgs[i].value.index(), i);
    EXPECT_EQ(serialize_client_msg(msgs[i]), ref[i]) << "variant " << i << " (" << msgs[i].tag() << ")";
  }
}

TEST(GateWriter, FixedVectors) {
  struct Case {
    ClientMsg msg;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {M::DiscoverGate{}, R"({"type":"discover_gate"})"},
      {M::DiscoverGate{{"a.drovane.example", "b.drovane.example"}},
       R"({"type":"discover_gate","exclude":["a.drovane.example","b.drovane.example"]})"},
      {M::WakeDevice{"i", "p", "d", "router", std::nullopt, std::nullopt},
       R"({"type":"wake_device","login_id":"i","password":"p","device_id":"d","method":"router","ddns_host":null,"forward_port":null})"},
      {M::WakeDevice{"i", "p", "d", "router", "h.drovane.example", 0},
       R"({"type":"wake_device","login_id":"i","password":"p","device_id":"d","method":"router","ddns_host":"h.drovane.example","forward_port":0})"},
      {M::DeviceRegister{"i", "p", "a", "d", std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"device_register","login_id":"i","password":"p","alias":"a","device_id":"d","mac":null,"local_ip":null,"subnet_key":null})"},
      {M::Issue{-42}, R"({"type":"issue","user_id":-42})"},
      {M::Issue{0}, R"({"type":"issue","user_id":0})"},
      {M::TargetReady{std::string("\"\\\n\x01", 4)}, R"({"type":"target_ready","key":"\"\\\n\u0001"})"},
      {M::TargetReady{"\x7f/\x0b"}, "{\"type\":\"target_ready\",\"key\":\"\x7f/\\u000b\"}"},
      {M::Join{"123456", {"1.2.3.4:5", "[::1]:6"}},
       R"({"type":"join","key":"123456","candidates":{"public_addr":"1.2.3.4:5","local_addr":"[::1]:6"}})"},
      {M::DeviceHeartbeat{}, R"({"type":"device_heartbeat"})"},
  };
  // Each message is compared with its exact wire text, not just parsed back, so field order and
  // spacing matter.
  for (const auto& c : cases) EXPECT_EQ(serialize_client_msg(c.msg), c.bytes);
}

// ---- reader ----

TEST(GateReader, AcceptedFramesReadAsExpected) {
  // The reader does not depend on key order: here server comes before type.
  auto kg = deserialize_server_msg(R"({"server":"g2.drovane.example","type":"key_gate"})");
  ASSERT_TRUE(kg) << kg.error().text;
  EXPECT_EQ(kg->get_if<ServerMsg::KeyGate>()->server, "g2.drovane.example");

  // Whitespace around the object is accepted, and keys the message does not read, however nested,
  // are skipped.
  auto nf = deserialize_server_msg(R"( {"type":"key_gate_not_found","key":"1","extra":{"a":[1,{"b":null}]}} )");
  ASSERT_TRUE(nf) << nf.error().text;
  EXPECT_TRUE(nf->get_if<ServerMsg::KeyGateNotFound>());

  // The unknown key inside candidates is skipped too, and the absent psk and resume read as empty
  // strings.
  auto peer = deserialize_server_msg(
      R"({"type":"peer","candidates":{"public_addr":"1.2.3.4:5","local_addr":"6.7.8.9:10","x":1}})");
  ASSERT_TRUE(peer) << peer.error().text;
  EXPECT_EQ(peer->get_if<ServerMsg::Peer>()->candidates, (Candidates{"1.2.3.4:5", "6.7.8.9:10"}));
  EXPECT_EQ(peer->get_if<ServerMsg::Peer>()->psk, "");
  EXPECT_EQ(peer->get_if<ServerMsg::Peer>()->resume, "");

  // An absent locked reads as false; the same field given as null is refused in the next test.
  auto lf = deserialize_server_msg(R"({"type":"login_failed","reason":"bad"})");
  ASSERT_TRUE(lf);
  EXPECT_FALSE(lf->get_if<ServerMsg::LoginFailed>()->locked);

  // A device without wol_forward_port gets 9, and a device without online gets false. device_limit
  // reads as empty both when null and when absent.
  auto dl = deserialize_server_msg(
      R"({"type":"device_list_result","devices":[{"device_id":"d","alias":"a","busy":true,"unknown":[1,2]}],"device_limit":null})");
  ASSERT_TRUE(dl) << dl.error().text;
  const auto& d = dl->get_if<ServerMsg::DeviceListResult>()->devices.at(0);
  EXPECT_EQ(d.wol_forward_port, 9);
  EXPECT_FALSE(d.online);
  EXPECT_TRUE(d.busy);
  EXPECT_FALSE(d.ddns_host.has_value());
  EXPECT_FALSE(dl->get_if<ServerMsg::DeviceListResult>()->device_limit.has_value());
  auto dl2 = deserialize_server_msg(R"({"type":"device_list_result","devices":[]})");
  ASSERT_TRUE(dl2);
  EXPECT_FALSE(dl2->get_if<ServerMsg::DeviceListResult>()->device_limit.has_value());
  // 4294967295 is read exactly, whereas 4294967296 in a count is refused in the next test.
  auto dl3 = deserialize_server_msg(R"({"type":"device_list_result","devices":[],"device_limit":4294967295})");
  ASSERT_TRUE(dl3);
  EXPECT_EQ(*dl3->get_if<ServerMsg::DeviceListResult>()->device_limit, 4294967295u);

  // slot_no 255 is accepted (256 and -1 are refused in the next test), and an absent webrtc reads
  // as false.
  auto launch = deserialize_server_msg(R"({"type":"device_launch","key":"123456","slot_no":255})");
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->get_if<ServerMsg::DeviceLaunch>()->slot_no, 255);
  EXPECT_FALSE(launch->get_if<ServerMsg::DeviceLaunch>()->webrtc);

  auto ok = deserialize_server_msg(
      R"({"type":"login_ok","user_id":-9223372036854775808,"display_name":"\ud55c\uae00 \ud83d\ude00\/","seat_count":3,"in_use_slots":[0,255],"ice":{"stun":"s"},"device_token":null})");
  ASSERT_TRUE(ok) << ok.error().text;
  const auto* lo = ok->get_if<ServerMsg::LoginOk>();
  EXPECT_EQ(lo->user_id, INT64_MIN);
  EXPECT_EQ(lo->display_name, "한글 😀/");
  EXPECT_EQ(lo->in_use_slots, (std::vector<std::uint8_t>{0, 255}));
  ASSERT_TRUE(lo->ice.has_value());
  EXPECT_EQ(lo->ice->stun, "s");
  EXPECT_EQ(lo->ice->turn, "");
  EXPECT_FALSE(lo->device_token.has_value());
  EXPECT_TRUE(lo->features.empty());

  auto layouts = deserialize_server_msg(
      R"({"type":"gamepad_layouts","ok":true,"layouts":[{"layout_id":"l","name":"n","body":"b","official":false,"updated_at":-1}]})");
  ASSERT_TRUE(layouts) << layouts.error().text;
  // A negative updated_at is accepted, and tag() gives the message's wire type name.
  EXPECT_EQ(layouts->get_if<ServerMsg::GamepadLayouts>()->layouts.at(0).updated_at, -1);
  EXPECT_EQ(layouts->tag(), "gamepad_layouts");
}

// Each refused frame must name its fault, say "at byte", and give a position no further than the
// input's end. Whole-valued numbers written as 3.0 or 1e0 are still refused where an integer is
// read. A null is refused where only absence is allowed. The type is matched case-sensitively.
// Leading zeros and empty input fail in the parser itself.
TEST(GateReader, RefusalsNameTheFaultAndPosition) {
  struct Case {
    const char* json;
    const char* fault;  // a piece of the error text
  };
  const Case cases[] = {
      {R"({"type":"peer","psk":"00"})", "missing field `candidates`"},
      {R"({"type":"login_failed","reason":"r","locked":null})", "null"},
      {R"({"type":"device_list_result","devices":[{"device_id":"d","alias":"a"}]})", "missing field `busy`"},
      {R"({"type":"device_launch","key":"k","slot_no":256})", "out of range"},
      {R"({"type":"device_launch","key":"k","slot_no":-1})", "out of range"},
      {R"({"type":"device_limit_exceeded","count":4294967296,"limit":1})", "out of range"},
      {R"({"type":"login_ok","user_id":9223372036854775808,"display_name":"d","seat_count":1,"in_use_slots":[]})",
       "out of range"},
      {R"({"type":"login_ok","user_id":99999999999999999999999,"display_name":"d","seat_count":1,"in_use_slots":[]})",
       "out of range"},
      {R"({"type":"login_ok","user_id":1,"display_name":"d","seat_count":3.0,"in_use_slots":[]})", "expected u8"},
      {R"({"type":"login_ok","user_id":1,"display_name":"d","seat_count":1e0,"in_use_slots":[]})", "expected u8"},
      {R"({"type":"login_ok","user_id":1,"display_name":"d","seat_count":1,"in_use_slots":[256]})", "out of range"},
      {R"({"type":"login_ok","user_id":1,"display_name":"d","seat_count":1,"in_use_slots":[],"features":null})",
       "null"},
      {R"({"type":"key_gate","server":"a"}{"type":"key_gate","server":"b"})", "trailing characters"},
      {R"({"type":"key_gate","server":"a"} x)", "trailing characters"},
      {R"({"type":"key_gate","server":"a","server":"b"})", "duplicate field `server`"},
      {R"({"type":"key_gate","type":"key_gate","server":"a"})", "duplicate field `type`"},
      {R"({"server":"a"})", "missing field `type`"},
      {R"({"type":7})", "expected a string for field `type`"},
      {R"({"type":"KEY_GATE","server":"a"})", "unknown variant `KEY_GATE`"},
      {R"({"type":"key_gate","server":5})", "expected a string for field `server`"},
      {R"({"type":"key_gate","server":null})", "null"},
      {R"({"type":"device_removed","ok":"yes"})", "expected a boolean"},
      {R"(["key_gate","a"])", "expected a message object"},
      {R"({"type":"key_gate","server":"a")", "EOF"},
      {R"({"type":"key_gate","server":"\ud800"})", "lone surrogate"},
      {"{\"type\":\"key_gate\",\"server\":\"a\tb\"}", "control character"},
      {"{\"type\":\"key_gate\",\"server\":\"\xff\"}", "invalid UTF-8"},
      {R"({"type":"key_gate","server":01})", "expected"},
      {"", "EOF"},
      {R"({"type":"device_list_result","devices":[{"device_id":"d","alias":"a","busy":false,"wol_forward_port":65536}]})",
       "out of range"},
      {R"({"type":"peer","candidates":{"public_addr":"a","local_addr":"b","local_addr":"c"}})",
       "duplicate field `local_addr`"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_server_msg(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().text.find(c.fault), std::string::npos) << c.json << " -> " << r.error().text;
    EXPECT_NE(r.error().text.find("at byte"), std::string::npos) << r.error().text;
    EXPECT_LE(r.error().position, std::string_view(c.json).size());
  }
  // The position points at the fault: the second "server" key.
  const std::string dup = R"({"type":"key_gate","server":"a","server":"b"})";
  auto r = deserialize_server_msg(dup);
  ASSERT_FALSE(r);
  // rfind finds the second key: `{"type":"key_gate","server":"a",` is 32 bytes, so the position
  // must be 32, the opening quote of the repeated "server".
  EXPECT_EQ(r.error().position, dup.rfind("\"server\""));
}

// A key the message does not read is skipped whatever it holds, repeated or
// not, and however deep; a field given twice is refused (above). A number no
// double holds is refused even where skipped (the JSON library reads no such
// number); one it merely skips may be as large as a double goes.
TEST(GateReader, RepeatedUnknownKeysAreSkippedAndNumbersBeyondADoubleRefused) {
  // Exact error texts are compared here, positions included.
  struct Case {
    std::string json;
    std::string fault;  // empty: read
  };
  // In the third case the repeated x is skipped, but "server" repeats. Counting
  // `{"type":"key_gate","x":1,"server":"a","x":[],` gives 45 bytes, so the fault lies at the
  // second "server" key. For 1e400 the number itself starts at byte 36.
  const std::vector<Case> cases = {
      {R"({"type":"key_gate","server":"a","x":1,"x":2})", ""},
      {R"({"type":"key_gate","server":"a","x":{"y":[{"z":1,"z":1}]}})", ""},
      {R"({"type":"key_gate","x":1,"server":"a","x":[],"server":"b"})", "duplicate field `server` at byte 45"},
      {R"({"type":"key_gate","server":"a","x":[{"z":1},{"z":1}]})", ""},
      {R"({"type":"key_gate","server":"a","x":1e400})", "number out of range at byte 36"},
      {R"({"type":"key_gate","server":"a","x":-1e308})", ""},
      {R"({"type":"key_gate","server":"a","x":123456789012345678901234567890})", ""},
      {R"({"type":"login_ok","user_id":1)" + std::string(400, '0') +
           R"(,"display_name":"d","seat_count":1,"in_use_slots":[]})",
       "number out of range at byte 29"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_server_msg(c.json);
    if (c.fault.empty()) {
      EXPECT_TRUE(r) << c.json << " -> " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().text, c.fault);
    }
  }
}

// Sixty-four arrays and objects may be open at once, the message's own object
// among them.
TEST(GateReader, NestingIsBoundAtSixtyFourContainers) {
  // nested(n) opens n arrays inside the message object, so n+1 containers are open at the deepest
  // point: 63 gives 64, the limit, and 64 gives one too many.
  auto nested = [](int n) {
    return R"({"type":"key_gate","server":"a","x":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  EXPECT_TRUE(deserialize_server_msg(nested(63)));
  auto r = deserialize_server_msg(nested(64));
  ASSERT_FALSE(r);
  // The prefix before "x"'s value is 36 bytes, so the 64th '[' (the 65th container) sits at 36 +
  // 63 = 99.
  EXPECT_EQ(r.error().text, "nesting too deep at byte 99");
}

TEST(GateReader, DeepNestingIsRefusedNotACrash) {
  std::string deep = R"({"type":"key_gate","server":"a","x":)";
  // The brackets are never closed, and the expected error is about nesting rather than the end of
  // input: the depth limit is hit while the brackets are still being read.
  for (int i = 0; i < 100000; ++i) deep += '[';
  auto r = deserialize_server_msg(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("nesting"), std::string::npos);
}

// A frame of tiny values would parse into many times its own size; such a
// frame is refused, while large messages of few values (an SDP) still read.
TEST(GateReader, FramesThatWouldParseIntoFarMoreThanTheirSizeAreRefused) {
  // The limit counts parsed values, not bytes. A 3 MiB SDP (one string) reads, while 65536 zeros
  // (about 128 KiB) are refused. The bound falls between the 60000 and 65536 zeros of the cases
  // below.
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  auto many = [](std::string_view item, std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += item;
    }
    return s + "]";
  };
  auto zeros = [&](std::size_t n) { return many("0", n); };
  // Builds a realistic device list; 4000 entries of four fields each must still read.
  auto devices = [](std::size_t n) {
    std::string s = R"({"type":"device_list_result","devices":[)";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += R"({"device_id":"d)" + std::to_string(i) + R"(","alias":"pc","busy":false,"online":true})";
    }
    return s + "]}";
  };
  const std::vector<Case> cases = {
      // Two million values in a 4 MiB frame: hundreds of megabytes once built.
      {"zeros in a 4 MiB frame", R"({"type":"key_gate","server":"a","x":)" + zeros(2 * 1024 * 1024 - 20) + "}", false},
      {"zeros just beyond the bound", R"({"type":"key_gate","server":"a","x":)" + zeros(65536) + "}", false},
      {"empty objects", R"({"type":"key_gate","server":"a","x":)" + many("{}", 300000) + "}", false},
      {"a large SDP", R"({"type":"webrtc_offer","sdp":")" + std::string(3 * 1024 * 1024, 'v') + R"("})", true},
      {"a long device list", devices(4000), true},
      {"zeros within the bound", R"({"type":"key_gate","server":"a","x":)" + zeros(60000) + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = deserialize_server_msg(c.text);
    EXPECT_EQ(r.has_value(), c.accepted);
    // The error text is checked only when the frame was refused; a wrongly accepted one already
    // fails at the line above.
    if (!c.accepted && !r) {
      EXPECT_NE(r.error().text.find("too many values"), std::string::npos) << r.error().text;
    }
  }
}

// Round trip: T is escaped with the writer's own append_json_string, then read back inside a
// rejected message and compared byte for byte.
TEST(GateReader, WriterEscapesReadBack) {
  // Whatever the writer escapes, the reader restores (checked via a server
  // message carrying a string written by the writer's escaping).
  std::string s = "{\"type\":\"rejected\",\"reason\":";
  append_json_string(s, T);
  s += "}";
  auto r = deserialize_server_msg(s);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->get_if<ServerMsg::Rejected>()->reason, T);
}

// ---- errors ----

TEST(CoreErrors, TextForms) {
  // Most kinds print as their name, ": " and the text. browser_agent_key and device_limit give
  // fixed sentences without a kind prefix instead.
  EXPECT_EQ(fmt_core_error(CoreError::signaling("ws closed")), "signaling: ws closed");
  EXPECT_EQ(fmt_core_error(CoreError::signaling("ws connect: 127.0.0.1:9443: 연결 시간 초과")),
            "signaling: ws connect: 127.0.0.1:9443: 연결 시간 초과");
  EXPECT_EQ(fmt_core_error(CoreError::stun("x")), "stun: x");
  EXPECT_EQ(fmt_core_error(CoreError::punch("x")), "punch: x");
  EXPECT_EQ(fmt_core_error(CoreError::crypto("x")), "crypto: x");
  EXPECT_EQ(fmt_core_error(CoreError::rejected("{}")), "rejected: {}");
  EXPECT_EQ(fmt_core_error(CoreError::locked("r")), "locked: r");
  EXPECT_EQ(fmt_core_error(CoreError::browser_agent_key()), "브라우저 상담원 번호 — WebRTC 경로 필요");
  // Both numbers appear in the sentence, the first argument (3) before the second (2).
  EXPECT_EQ(fmt_core_error(CoreError::device_limit(3, 2)),
            "등록 가능한 PC 수(최대 3대)를 모두 사용 중입니다 (현재 2대)");
  const auto io = CoreError::io(std::make_error_code(std::errc::connection_refused));
  // The io kind uses the error code's own message() after the "io: " prefix.
  EXPECT_EQ(fmt_core_error(io), "io: " + std::make_error_code(std::errc::connection_refused).message());
  // The fmt formatter gives the same text as fmt_core_error.
  EXPECT_EQ(fmt::format("{}", CoreError::signaling("a")), "signaling: a");
  // The numeric value of Io is pinned at 8, so reordering the enum breaks this test.
  EXPECT_EQ(static_cast<int>(CoreErrorKind::Io), 8);
  // walk_goes_on_after holds for signaling and io errors, and not for rejected or
  // browser_agent_key.
  EXPECT_TRUE(walk_goes_on_after(CoreError::signaling("")));
  EXPECT_TRUE(walk_goes_on_after(io));
  EXPECT_FALSE(walk_goes_on_after(CoreError::rejected("")));
  EXPECT_FALSE(walk_goes_on_after(CoreError::browser_agent_key()));
}
