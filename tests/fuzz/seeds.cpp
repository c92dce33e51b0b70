// fuzz_seeds OUT: writes the seed corpus of every fuzz target into OUT/<name>/,
// made with the project's own encoders (and, for what we only ever read, with
// the formats' usual writers or as the test peers send it).
#include <archive.h>
#include <archive_entry.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drovane/base/channel.h"
#include "drovane/codec/h264.h"
#include "drovane/codec/sps.h"
#include "drovane/core/relay.h"
#include "drovane/core/signalling_text.h"
#include "drovane/filexfer/transfer.h"
#include "drovane/protocol/chat.h"
#include "drovane/protocol/clip_msg.h"
#include "drovane/protocol/control.h"
#include "drovane/protocol/file_msg.h"
#include "drovane/protocol/input.h"
#include "drovane/transport/kcp_session.h"
#include "drovane/transport/noise.h"
#include "drovane/transport/punch.h"
#include "drovane/transport/stun.h"
#include "drovane/updater/bundle.h"
#include "drovane/updater/manifest.h"
#include "state/stored_state.h"
#include "update_signing.h"
#include "x11/pasteboard_image.h"
#include "x11/pasteboard_text.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace drovane;

namespace {

// Output root taken from the command line; main sets it before any generator runs, because each
// Target builds its folder from it when constructed.
fs::path g_out;

// One seed folder per fuzz target: the folder is created up front, and each add writes one more
// numbered file into it.
struct Target {
  fs::path dir;
  int n = 0;
  // create_directories does not fail when the folder already exists, so running the tool again
  // over the same OUT just rewrites the seeds.
  explicit Target(const char* name) : dir(g_out / name) { fs::create_directories(dir); }
  void add(const Bytes& b) {
    char name[32];
    // Names run seed-000, seed-001, … in the order add is called, so a target's seeds keep a
    // stable order between runs.
    std::snprintf(name, sizeof name, "seed-%03d", n++);
    // The temporary stream is flushed and closed at the end of this statement; a file that fails
    // to open is skipped without any error.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // Text seeds go in byte for byte, with no terminator and no newline added.
  void add(std::string_view s) { add(Bytes(s.begin(), s.end())); }
};

// Joins the parts in the order given; an empty part adds nothing, so cat({{}, x}) equals x.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Raw bytes of the text, with no terminating zero.
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One seed per gate message type, each shaped as the gate sends it, plus a last one with blanks
// around it and an unknown nested field.
void gate_messages() {
  Target t("gate_messages");
  // The login_ok entry mixes nested objects, arrays, Unicode escapes and a features list;
  // device_list_result and gamepad_saved carry JSON nulls in fields that are otherwise strings.
  for (
      const char* m : {
          R"({"type":"gate_assigned","server_domain":"gate2.drovane.example"})",
          R"({"type":"gate_unavailable","reason":"busy"})",
          R"({"type":"key_gate","server":"gate2.drovane.example"})",
          R"({"type":"key_gate_not_found"})",
          R"({"type":"login_ok","user_id":42,"display_name":"\ud55c\uae00","seat_count":3,"in_use_slots":[0,2],"ice":{"stun":"stun:s","turn":"turn:t","turn_user":"u","turn_pass":"p"},"device_token":"dt","features":["a","b"]})",
          R"({"type":"console_session","session_token":"tok"})",
          R"({"type":"login_otp_required","email_masked":"k***@drovane.example"})",
          R"({"type":"login_failed","reason":"bad","locked":true})",
          R"({"type":"issued","key":"123456"})",
          R"({"type":"rejected","reason":"no"})",
          R"({"type":"peer","candidates":{"public_addr":"127.0.0.1:5000","local_addr":"127.0.0.1:5001"},"psk":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","resume":"r"})",
          R"({"type":"peer_resuming","key":"123456"})",
          R"({"type":"error","reason":"bad key"})",
          R"({"type":"device_registered","user_id":7})",
          R"({"type":"device_limit_exceeded","count":3,"limit":2})",
          R"({"type":"device_list_result","devices":[{"device_id":"d","alias":"a","busy":true,"online":true,"relay_wol_capable":false,"router_wol_capable":true,"ddns_host":"h.drovane.example","wol_forward_port":9,"server_domain":null,"locked":false}],"device_limit":4})",
          R"({"type":"device_removed","ok":false,"reason":"x"})",
          R"({"type":"device_renamed","ok":true})",
          R"({"type":"device_launch","key":"123456","slot_no":1,"webrtc":true})",
          R"({"type":"device_ready","key":"123456"})",
          R"({"type":"wol_request","target_mac":"00:11:22:33:44:55","broadcast_addr":"127.255.255.255"})",
          R"({"type":"wake_result","status":"sent","method":"relay","via_alias":"pc"})",
          R"({"type":"webrtc_offer","sdp":"v=0\r\n"})",
          R"({"type":"webrtc_answer","sdp":"v=0\r\n"})",
          R"({"type":"webrtc_ice","candidate":"diag:x"})",
          R"({"type":"webrtc_resume_token","key":"123456","token":"t"})",
          R"({"type":"webrtc_resumed","key":"123456"})",
          R"({"type":"webrtc_resume_failed","key":"123456","reason":"gone"})",
          R"({"type":"gamepad_layouts","ok":true,"layouts":[{"layout_id":"l","name":"n","body":"{}","official":true,"updated_at":-1}]})",
          R"({"type":"gamepad_saved","ok":true,"layout_id":"l","reason":null})",
          R"({"type":"gamepad_deleted","ok":true,"layout_id":"l"})",
          R"( {"type":"key_gate","server":"a","extra":{"a":[1,2.5e3,{"b":null}],"t":"\u0001\"\\\/"}} )",
      })
    t.add(std::string_view(m));
}

// The shapes the strict JSON reader meets (gate messages, update records) and
// the corners of the grammar it has to place: escapes and surrogate pairs,
// numbers at the edges of 64 bits, blanks everywhere they may stand.
void strict_json() {
  Target t("strict_json");
  // The integer edges are the int64 minimum, the uint64 maximum, one past it, and one below the
  // int64 minimum, so the reader's range checks on both sides are seeded.
  for (
      const char* text : {
          R"({"type":"login_ok","user_id":-9223372036854775808,"display_name":"\ud55c\uae00 \ud83d\ude00\/","seat_count":3,"in_use_slots":[0,255],"ice":{"stun":"s"},"device_token":null})",
          R"({"manifest":"{\"format\":1,\"version\":\"2.0.0\",\"issued\":1900000000,\"files\":[]}","signature":"00"})",
          R"([1,"2.0.0",1900000000,[["Drovane",9,"aa"]]])",
          " \t\r\n{ \"a\" : [ 1 , -2.5e3 , \"s\\\"\" , true , false , null , { } , [ ] ] }\n",
          R"([0,-0,18446744073709551615,18446744073709551616,-9223372036854775809,1E+2,0.5e-3,3.0])",
          R"(["\u0000\u001f\b\f\n\r\t\"\\\/","한글 😀","\uD83D\uDE00"])",
          R"({"a":{"a":{"a":[[[[{}]]]]}},"b":[{"a":1},{"a":2}]})",
      })
    t.add(std::string_view(text));
}

// As the test gate's STUN responder answers (and the error answer it can give).
void stun_response() {
  Target t("stun_response");
  // One fixed transaction id is shared by every response and by the request, so a response matches
  // the request made from the same id.
  const transport::StunTransactionId id{0x5a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
  // STUN's 20-byte header: message type, body length, the magic cookie 0x2112A442, then the
  // 12-byte transaction id.
  auto header = [&](uint16_t type, uint16_t len) {
    Bytes h{uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8), uint8_t(len), 0x21, 0x12, 0xA4, 0x42};
    h.insert(h.end(), id.begin(), id.end());
    return h;
  };
  // Each attribute is type, value length, then the value, padded with zeros to a multiple of 4;
  // the length field keeps the unpadded size.
  auto attr = [](uint16_t type, Bytes v) {
    Bytes a{uint8_t(type >> 8), uint8_t(type), uint8_t(v.size() >> 8), uint8_t(v.size())};
    a.insert(a.end(), v.begin(), v.end());
    while (a.size() % 4) a.push_back(0);
    return a;
  };
  // The same port and address as the plain mapped attribute below, with each byte XORed against
  // the matching cookie byte, as XOR-MAPPED-ADDRESS requires.
  const Bytes xor_mapped = attr(0x0020, {0, 1, 0x13 ^ 0x21, 0x88 ^ 0x12, 127 ^ 0x21, 0 ^ 0x12, 0 ^ 0xA4, 1 ^ 0x42});
  const Bytes mapped = attr(0x0001, {0, 1, 0x13, 0x88, 127, 0, 0, 1});
  const Bytes software = attr(0x8022, str("drovane test"));
  // A 20-byte value, the length an IPv6 XOR-MAPPED-ADDRESS has, so the parser meets the other
  // address family.
  const Bytes v6 = attr(0x0020, Bytes(20, 0x02));
  // Worked example: "Bad Request" is 11 bytes, so the value is 15 bytes, the length field says 15,
  // and padding brings the attribute to 20 bytes.
  const Bytes error = attr(0x0009, cat({{0, 0, 4, 0}, str("Bad Request")}));
  // The header length is taken from the padded attribute bytes, so for the software-plus-mapped
  // seed it is 16 + 12 = 28.
  t.add(cat({header(0x0101, xor_mapped.size()), xor_mapped}));
  t.add(cat({header(0x0101, mapped.size()), mapped}));
  t.add(cat({header(0x0101, software.size() + mapped.size()), software, mapped}));
  t.add(cat({header(0x0101, v6.size()), v6}));
  t.add(cat({header(0x0111, error.size()), error}));
  // Besides the responses, the request the client itself builds, so the target also meets a
  // message that is not a response.
  const auto request = transport::build_binding_request(id);
  t.add(Bytes(request.begin(), request.end()));
}

void punch_datagram() {
  Target t("punch_datagram");
  // Each marker goes in as bare text with nothing after it, followed by one seed where a marker
  // has trailing bytes.
  for (auto m : {transport::kPunchMarker, transport::kAckMarker, transport::kProbeMarker, transport::kHandshakeMagic})
    t.add(m);
  t.add(str("DRVNE-PUNCH extra"));
}

// The header key, FuzzedDataProvider's string terminator, then a datagram.
void relay_header() {
  Target t("relay_header");
  // A fixed PSK keeps the handshake built from it the same kind of message on every run.
  const std::array<uint8_t, 32> psk{1, 2, 3};
  auto ini = transport::build_noise_initiator(psk);
  auto m1 = transport::noise_write_handshake(*ini);
  // A six-digit key and a two-digit one, so the relay header parser is seeded with both a full key
  // and a short one.
  for (std::string key : {"123456", "12"}) {
    const auto h = core::parse_relay_header(key);
    // The backslash followed by x ends FuzzedDataProvider's random-length string, so the key comes
    // out of the input exactly as written here.
    const Bytes prefix = str(key + "\\x");
    // A real first handshake message behind the relay header, as build_relay_handshake frames it.
    t.add(cat({prefix, core::build_relay_handshake(h, *m1)}));
    // The bare header bytes followed by 30 filler bytes, reaching the path where a non-handshake
    // datagram comes after the header.
    t.add(cat({prefix, Bytes(h.bytes.begin(), h.bytes.end()), Bytes(30, 0x51)}));
  }
}

// Mode byte, then what the mode reads (see noise_handshake.cpp).
void noise_handshake() {
  Target t("noise_handshake");
  // Mode 0 is the PSK and the initiator's first message for a responder to read; mode 1 adds the
  // ephemeral key and the responder's reply; mode 2 is the PSK followed by plain payload bytes.
  const std::array<uint8_t, 32> psk{9, 8, 7, 6, 5, 4, 3, 2, 1};
  std::array<uint8_t, 32> eph{};
  eph.fill(0x42);
  transport::NoiseHandshakeOptions opts;
  // A fixed ephemeral key makes m1, and with it m2, come out the same on every run, so the mode 1
  // seed carries exactly the ephemeral that m2 answers.
  opts.fixed_ephemeral = eph;
  auto ini = transport::build_noise_handshake(transport::NoiseRole::Initiator, psk, opts);
  const std::array<uint8_t, 3> payload{1, 2, 3};
  auto m1 = transport::noise_write_handshake_payload(*ini, payload);
  Bytes psk_b(psk.begin(), psk.end()), eph_b(eph.begin(), eph.end());
  t.add(cat({{0}, psk_b, *m1}));
  auto res = transport::build_noise_responder(psk);
  // The responder has to read m1 before it can write its reply, so this call comes before
  // noise_write_handshake.
  transport::noise_read_handshake(*res, *m1);
  auto m2 = transport::noise_write_handshake(*res);
  t.add(cat({{1}, psk_b, eph_b, *m2}));
  t.add(cat({{2}, psk_b, str("first payload"), str("second"), Bytes{10, 5}}));
}

void sealed_packet() {
  Target t("sealed_packet");
  t.add(Bytes{0, 0, 1, 0x20, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x20});
  t.add(cat({str("a payload sealed by the agent"), Bytes{1, 1, 1}}));
  t.add(cat({Bytes(64, 0x33), Bytes{2, 2, 0, 1, 2, 3, 4, 2, 3}}));
}

// Datagrams of a real exchange between two sessions, as op-0 inputs.
void kcp_segments() {
  Target t("kcp_segments");
  std::vector<Bytes> out;
  // Every datagram the session emits is copied into out; these are the segments a peer would
  // receive.
  transport::KcpSession s([&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
  transport::PacketQueue q;
  std::atomic<uint64_t> pending{0};
  // 3000 bytes is more than a single segment holds, so the flush emits several data segments
  // rather than one.
  q.send(Bytes(3000, 0x61));
  pending = 3000;
  s.feed(q, pending);
  s.update(10);
  s.flush();
  for (const auto& d : out) {
    Bytes seed = d;
    // op 0 (last byte) with the datagram's length (the byte before it).
    seed.push_back(uint8_t(std::min<size_t>(d.size(), 255)));
    seed.push_back(0);
    t.add(seed);
  }
  // A run of 40 filler bytes with a hand-written op script, for when the session produced no
  // datagrams.
  t.add(cat({Bytes(40, 0x62), Bytes{40, 2, 3, 200, 3}}));
}

// Stream bytes as the sender frames them (u32 big-endian length, packet); the
// piece length is taken from the end.
void kcp_stream() {
  Target t("kcp_stream");
  // Two framed packets, "hello" (length 5) and "abc" (length 3), then a trailing piece length of
  // 40, which is read first from the end.
  t.add(cat({Bytes{0, 0, 0, 5}, str("hello"), Bytes{0, 0, 0, 3}, str("abc"), Bytes{40}}));
  // Its second length, 0x00200001, is 2097153, far more than the 60 bytes that follow, so a frame
  // cut short is seeded.
  t.add(cat({Bytes{0, 0, 0, 0}, str("after a zero length"), Bytes{0, 0x20, 0, 1}, Bytes(60, 7), Bytes{30}}));
}

// Mode byte 0 and an access unit of OpenH264, or mode byte 1 and an SPS RBSP.
void h264_units() {
  Target t("h264_units");
  // 64x48 at 30 frames per second and 500000 bit/s; when no encoder is available the folder stays
  // empty.
  auto enc = codec::create_h264_encoder(30.0f, 500000, 1, 64, 48);
  if (!enc) return;
  codec::CapturedFrame f;
  f.width = 64;
  f.height = 48;
  // Four bytes per pixel, so one row is 256 bytes and the frame is 12288 bytes.
  f.stride = 64 * 4;
  f.pixels.resize(size_t(f.stride) * f.height);
  for (size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = uint8_t(i * 7);
  for (int k = 0; k < 2; ++k) {
    // Only the first of the two calls passes true, and only that access unit is searched for
    // parameter sets.
    auto au = codec::encode_frame(*enc, f, k == 0);
    // Skips both a failed encode and a call that produced no access unit.
    if (!au || !*au) continue;
    t.add(cat({{0}, (*au)->data}));
    if (k == 0) {
      const auto ps = codec::extract_parameter_sets((*au)->data);
      // The SPS payload: after 00 00 01 and the header byte, up to the next start code.
      auto s = codec::find_start_code(ps, 0), p = codec::find_start_code(ps, 1);
      if (s && p) {
        // Worked example: with start codes at 0 and 20, the SPS payload is bytes 4 to 19 of ps, 16
        // bytes, and is unescaped before it is seeded.
        auto sps = std::span(ps).subspan(*s + 4, *p - *s - 4);
        t.add(cat({{1}, codec::unescape_rbsp(sps)}));
      }
    }
  }
}

void input_events() {
  Target t("input_events");
  using namespace protocol;
  // One seed per input event encoder, with fractional mouse coordinates, a negative scroll and
  // Korean text among them.
  for (const auto& m :
       {encode_mouse_move(10.5f, 20.25f), encode_mouse_down(1, 2, 0), encode_mouse_up(3, 4, 2), encode_scroll(-3),
        encode_key_down(0x24), encode_key_up(0x31), encode_type_text("한글 text"), encode_mouse_button(1, true)})
    t.add(m);
}

void clip_messages() {
  Target t("clip_messages");
  using namespace protocol;
  // One encoded message per clip variant listed, including image and file offers, chunks,
  // acknowledgements, cancel and done.
  for (const ClipMsg& m :
       {ClipMsg{clip::Text{"복사한 글"}}, ClipMsg{clip::ImageOffer{1, 4096}}, ClipMsg{clip::ImageRequest{1}},
        ClipMsg{clip::ImageBegin{1, 16, 16, 1024}}, ClipMsg{clip::ImageChunk{1, 0, Bytes(32, 7)}},
        ClipMsg{clip::ImageEnd{1}}, ClipMsg{clip::ImageChunkAck{1, 0}}, ClipMsg{clip::FilesOffer{2, 3, 1000, 0xabcdef}},
        ClipMsg{clip::FilesRequest{2}}, ClipMsg{clip::FilesBegin{2, 500}},
        ClipMsg{clip::FilesChunk{2, 0, Bytes(16, 9)}}, ClipMsg{clip::FilesEnd{2}}, ClipMsg{clip::FilesChunkAck{2, 0}},
        ClipMsg{clip::FilesCancel{2}}, ClipMsg{clip::FilesDone{2}}})
    t.add(encode_clip_message(m));
}

void clip_file_list() {
  Target t("clip_file_list");
  using namespace protocol;
  // A folder, a file inside it, and a zero-sized file, with Korean names; the second seed below is
  // an empty list.
  const std::vector<ClipFileEntry> list{{ClipEntryKind::Folder, "사진", 0},
                                        {ClipEntryKind::File, "사진/a.png", 1234},
                                        {ClipEntryKind::File, "notes.txt", 0}};
  t.add(encode_clip_file_list(list));
  t.add(encode_clip_file_list(std::vector<ClipFileEntry>{}));
}

void file_messages() {
  Target t("file_messages");
  using namespace protocol;
  const std::vector<FileBody> bodies{
      file::ListDir{"/home/user"},
      file::DirListing{{{"a.txt", false, 10, 1700000000}, {"폴더", true, 0, 1700000001}}},
      file::Download{"/home/user/a.txt"},
      file::UploadBegin{"/tmp/b.bin", 40000},
      file::DownloadBegin{40000},
      file::Chunk{3, Bytes(64, 5)},
      file::TransferEnd{},
      file::ChunkAck{3},
      file::ErrorText{"오류"},
      file::ListRoots{},
      file::Roots{{"/", "/home/user"}},
      file::Delete{"/tmp/x"},
      file::Rename{"/tmp/x", "y"},
      file::MakeFolder{"/tmp/new"},
      file::Move{"/tmp/a", "/tmp/b"},
      file::Copy{"/tmp/a", "/tmp/c"},
      file::Done{},
      file::UserFolder{3},
      file::UserFolderPath{3, "/home/user/Downloads"},
      file::OpenFolder{"/home/user"},
  };
  // Ids start at 1 and go up by one, so each seed carries a different request id.
  uint32_t id = 1;
  for (const auto& b : bodies) t.add(encode_file_message({id++, b}));
}

void control_messages() {
  Target t("control_messages");
  using namespace protocol;
  // The variants in declaration order, with opening_control_message() placed among them, so every
  // one listed is encoded once.
  const std::vector<ControlMsg> msgs{RequestKeyFrame{},
                                     SetBitrate{2000000},
                                     SetFrameRate{30},
                                     Ignored3{1, 2},
                                     Ignored4{1, 2, 3, 4},
                                     Ignored5{},
                                     Ignored6{1},
                                     ListDisplays{},
                                     DisplayList{0, {{0, 1920, 1080, 1}, {1, 1280, 720, 0}}},
                                     AgentIdentity{7, "agent", "상담원"},
                                     Ignored10{true},
                                     SessionEnd{},
                                     SetAudio{true},
                                     Ignored13{false},
                                     Ignored14{true, "text"},
                                     Ignored15{5},
                                     Ignored16{1, 2, 3, Bytes(8, 1)},
                                     opening_control_message(),
                                     Ignored18{true, false},
                                     Ignored19{2},
                                     Ignored20{true},
                                     Ignored21{1, 2},
                                     Ignored22{},
                                     Ignored23{},
                                     Ignored24{"first", "second"}};
  for (const auto& m : msgs) t.add(encode_control_message(m));
}

void chat_messages() {
  Target t("chat_messages");
  using namespace protocol;
  // One chat line with Korean text and the acknowledgement for the same id.
  t.add(encode_chat_message(ChatLine{1, "안녕하세요"}));
  t.add(encode_chat_message(ChatAck{1}));
}

void channel_codec() {
  Target t("channel_codec");
  using namespace protocol;
  // One value from each writer, so the op script below can read each of them back in turn.
  Bytes b;
  write_u8(b, 3);
  write_u16_be(b, 0x1234);
  write_u32_be(b, 0xdeadbeef);
  write_u64_be(b, 1);
  write_u32len_bytes(b, std::string_view("bytes"));
  write_u16len_string_capped(b, "한글", 100);
  write_u16len_string_bytecut(b, "cut");
  // The op script is taken from the end: ops 0..8 in order.
  t.add(cat({b, Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0, 9}}));
  // A UTF-8-encoded surrogate, a sequence above U+10FFFF and a valid é, to seed the string
  // readers' handling of invalid UTF-8.
  t.add(cat({str("\xed\xa0\x80 \xf4\x90\x80\x80 \xc3\xa9"), Bytes{7, 8, 2}}));
}

void file_transfer() {
  Target t("file_transfer");
  // A short script of small values; the second seed is 64 backslashes, the byte
  // FuzzedDataProvider's strings treat as an escape.
  t.add(Bytes{1, 0, 0, 1, 2, 1, 3, 0, 4, 1, 1, 1, 1, 0, 0, 8});
  t.add(Bytes(64, 0x5c));
}

void command_line() {
  Target t("command_line");
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes that separate the arguments, which a plain C string
  // would cut off at the first NUL.
  t.add("--server\0 127.0.0.1 \0--signal-port\09443\0--stun-port\09444\0--key\0123456\0--self-remote"s);
  t.add("--join\0 654321\0--webrtc\0--control-token\0tok\0--no-inject"s);
  // Ends with --server and no value after it, and gives port values that are not usable ports.
  t.add("--signal-port\070000\0--stun-port\0-1\0--server"s);
}

// FuzzedDataProvider takes the variable and the home folder from the end.
void user_dirs() {
  Target t("user_dirs");
  // A comment line, a CRLF line ending, a bare $HOME, an absolute path with a trailing slash and
  // blanks around the equals sign.
  const std::string dirs =
      "# This file is written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
      "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\r\nXDG_MUSIC_DIR=\"$HOME\"\n  XDG_PICTURES_DIR = \"$HOME/사진\"\n";
  // Six seeds that differ only in their last byte k = 0..5, which is read first from the end.
  for (uint8_t k = 0; k < 6; ++k) t.add(cat({str(dirs), Bytes{1, k}}));
}

void pasteboard_text() {
  Target t("pasteboard_text");
  using namespace platform::x11;
  // Two file URIs joined with CRLF, as a URI list separates them, with a Korean name and a space
  // that file_uri has to escape.
  t.add(file_uri("/home/user/사진 1.png") + "\r\n" + file_uri("/tmp/a b") + "\r\n");
  // A comment line, a localhost host, the single-slash form with a percent escape, and a non-file
  // URI.
  t.add(std::string_view("# comment\nfile://localhost/etc/hosts\nfile:/tmp/x%20y\nhttp://drovane.example/\n"));
  // Valid two- and three-byte UTF-8 followed by an encoded surrogate and a lone 0xff byte.
  t.add(std::string_view("caf\xc3\xa9 \xe2\x82\xac \xed\xa0\x80 \xff"));
}

// Four bytes per pixel, so 4x3 gives 48 bytes; the pattern keeps neighbouring pixels and channels
// different.
platform::PasteboardImage test_image(uint32_t w, uint32_t h) {
  platform::PasteboardImage img{w, h, Bytes(size_t(w) * h * 4)};
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = uint8_t(i * 13 + (i >> 5));
  return img;
}

// libtiff writing what other programs put on a clipboard: 8-bit RGB, grey,
// palette, 16-bit and compressed strips, besides our own RGBA.
Bytes libtiff_image(uint16_t spp, uint16_t bps, uint16_t photometric, uint16_t compression) {
  // mkstemp swaps the Xs for a unique name and creates the file; the descriptor is closed at once
  // because libtiff reopens the file by path.
  char path[] = "/tmp/drovane-fuzz-seed-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  {
    TIFF* t = TIFFOpen(path, "w");
    if (!t) return {};
    const uint32_t w = 8, h = 6;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // Two rows per strip over six rows gives three strips, so the reader has to join several
    // strips.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    // 1 << bps entries, so 16 entries for the 4-bit palette; each of the three channels gets the
    // same ramp i * 257.
    std::vector<uint16_t> map(size_t(1) << bps);
    if (photometric == PHOTOMETRIC_PALETTE) {
      for (size_t i = 0; i < map.size(); ++i) map[i] = uint16_t(i * 257);
      TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    // The row size comes from libtiff: 24 bytes for 8-bit RGB at width 8, 4 bytes for 4-bit
    // palette.
    std::vector<uint8_t> line(TIFFScanlineSize(t));
    for (uint32_t y = 0; y < h; ++y) {
      for (size_t i = 0; i < line.size(); ++i) line[i] = uint8_t(i * 31 + y);
      TIFFWriteScanline(t, line.data(), y, 0);
    }
    TIFFClose(t);
  }
  std::ifstream f(path, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(f)), {});
  // The temporary file is removed once read; if TIFFOpen fails the file is left and an empty seed
  // is written.
  fs::remove(path);
  return out;
}

void pasteboard_tiff() {
  Target t("pasteboard_tiff");
  // The project's own RGBA encoder, at 4x3 and at 1x1; an encoder failure only drops that seed.
  if (auto b = platform::x11::encode_tiff_rgba(test_image(4, 3))) t.add(*b);
  if (auto b = platform::x11::encode_tiff_rgba(test_image(1, 1))) t.add(*b);
  t.add(libtiff_image(3, 8, PHOTOMETRIC_RGB, COMPRESSION_NONE));
  t.add(libtiff_image(3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW));
  t.add(libtiff_image(1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS));
  t.add(libtiff_image(1, 4, PHOTOMETRIC_PALETTE, COMPRESSION_NONE));
  t.add(libtiff_image(3, 16, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE));
}

// libpng writing what Linux programs put on a clipboard (screenshots are
// RGB or RGBA): 8-bit colour with and without alpha, grey, 16-bit.
void pasteboard_png() {
  Target t("pasteboard_png");
  for (png_uint_32 format : {png_uint_32(PNG_FORMAT_RGBA), png_uint_32(PNG_FORMAT_RGB), png_uint_32(PNG_FORMAT_GA),
                             png_uint_32(PNG_FORMAT_GRAY), png_uint_32(PNG_FORMAT_LINEAR_RGB_ALPHA)}) {
    // Zeroed first because the simplified libpng API expects the fields it does not use to be
    // zero.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = 5;
    png.height = 3;
    png.format = format;
    // PNG_IMAGE_SIZE counts two bytes per channel for the linear format, so 5x3 RGBA takes 60
    // bytes and linear RGBA takes 120.
    Bytes pixels(PNG_IMAGE_SIZE(png));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 29 + 7);
    png_alloc_size_t len = 0;
    // The first call, with a null buffer, only reports the size needed in len; a format it rejects
    // is skipped.
    if (!png_image_write_to_memory(&png, nullptr, &len, 0, pixels.data(), 0, nullptr)) continue;
    Bytes out(len);
    if (png_image_write_to_memory(&png, out.data(), &len, 0, pixels.data(), 0, nullptr)) {
      // The second call sets len to the bytes actually written, which may be fewer than reserved.
      out.resize(len);
      t.add(out);
    }
  }
}

// libturbojpeg writing the JPEGs other programs offer.
void pasteboard_jpeg() {
  Target t("pasteboard_jpeg");
  tjhandle h = tjInitCompress();
  if (!h) return;
  const auto img = test_image(16, 12);
  for (int sub : {TJSAMP_444, TJSAMP_420, TJSAMP_GRAY}) {
    for (int flags : {0, TJFLAG_PROGRESSIVE}) {
      unsigned char* jpeg = nullptr;
      unsigned long len = 0;
      // 16 wide with a 64-byte row pitch and 12 high, at quality 80; a null jpeg pointer lets
      // libturbojpeg allocate the output.
      if (tjCompress2(h, img.rgba.data(), 16, 16 * 4, 12, TJPF_RGBA, &jpeg, &len, sub, 80, flags) == 0)
        t.add(Bytes(jpeg, jpeg + len));
      // Freed after every attempt, since each call with a null pointer allocates a new buffer.
      tjFree(jpeg);
    }
  }
  tjDestroy(h);
}

// A browser's offer as the WebRTC tests' browser sends it, its ICE-restart
// and replacement re-offers, and "diag:" texts; each input is the current
// remote description, "\\;" (the fuzzer's string end), then the new text.
void browser_signalling() {
  Target t("browser_signalling");
  // It includes a lowercase h264 line and an fmtp with odd case and blanks around "=", next to the
  // usual forms.
  const std::string offer =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Ab12\r\na=ice-pwd:0123456789abcdefghijklmn\r\n"
      "a=fingerprint:sha-256 "
      "5B:1C:3E:7A:90:0D:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA\r\n"
      "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=rtpmap:63 red/48000/2\r\na=rtpmap:9 G722/8000\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 127 125\r\nc=IN IP4 0.0.0.0\r\n"
      "a=mid:1\r\na=recvonly\r\na=rtcp-fb:102 nack pli\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
      "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
      "a=rtpmap:127 H264/90000\r\n"
      "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
      "a=rtpmap:125 h264/90000\r\na=fmtp:125 Packetization-Mode = 1 ; profile-level-id=640032\r\n"
      "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0\r\n"
      "a=candidate:2 1 udp 1686052607 127.0.0.2 50001 typ srflx raddr 127.0.0.1 rport 50000\r\n"
      "a=end-of-candidates\r\n";
  std::string restart = offer;
  // A new ice-ufrag marks an ICE restart while the DTLS fingerprint stays the same.
  restart.replace(restart.find("Ab12"), 4, "Cd34");
  std::string replacement = restart;
  // A new fingerprint as well turns the re-offer into a replacement rather than a restart.
  replacement.replace(replacement.find("5B:1C"), 5, "6C:2D");
  const std::string sep = "\\;";
  t.add(offer);
  t.add(offer + sep + restart);
  t.add(offer + sep + replacement);
  // An empty current description followed by a diag text with an ANSI colour escape, a tab, a C1
  // control and Korean.
  t.add(sep + "ice connectionState=checking candidate: 127.0.0.1 \x1b[31mred\x1b[0m\t\xc2\x85\xed\x95\x9c");
  // An empty current description followed by a single 4100-byte text.
  t.add(sep + std::string(4100, 'd'));
  // LF-only line endings, a sha-1 fingerprint and RTP/SAVPF in place of the usual profile.
  t.add(
      sep +
      "v=0\na=fingerprint:sha-1 AA\nm=video 9 RTP/SAVPF 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n");
}

// Offers shaped as the WebRTC tests' agents send them (the committed corpus
// holds offers headless Chromium and the test agent's webrtcbin made), one
// with Opus first, the faults the check refuses, and lines GStreamer's parser
// reads otherwise than a split at line feeds.
void webrtc_offer() {
  Target t("webrtc_offer");
  // Shared session header; the sections below use mids 0, 1 and 2, which the group lines name.
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string audio =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
  const std::string video =
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102 127\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
      "a=rtpmap:127 H264/90000\r\na=fmtp:127 packetization-mode=0;profile-level-id=42e01f\r\n"
      "a=candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host\r\n";
  const std::string data =
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:2\r\n"
      "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
  // The full offer, then ones with audio or video missing, a BUNDLE naming a mid 3 that has no
  // section, and one with no group line and video twice.
  t.add(head + "a=group:BUNDLE 0 1 2\r\n" + audio + video + data);
  t.add(head + "a=group:BUNDLE 1 2\r\n" + video + data);
  t.add(head + "a=group:BUNDLE 0 2\r\n" + audio + data);
  t.add(head + "a=group:BUNDLE 0 1 2 3\r\n" + audio + video + data);
  t.add(head + audio + video + video + data);
  // Lines GStreamer's parser reads otherwise than a split at line feeds.
  t.add(head + " a=group:BUNDLE 1\r\na=group:BUNDLE 1 2\r\n" + video + data);
  // A space before the second video section's first line.
  t.add(head + "a=group:BUNDLE 1 2\r\n" + video + " " + video + data);
  t.add(head + "a=group:LS 1 2\r\na=group:BUNDLE 1 2\r\n" + video + data);
  // A bare a=mid with no value between the video and data sections.
  t.add(head + "a=group:BUNDLE 1 2\r\n" + video + "a=mid\r\n" + data);
}

// The stored credentials as the service host writes them.
void stored_creds() {
  Target t("stored_creds");
  // All six fields, with a space in the password and a Korean alias; the next seed leaves gate and
  // token empty.
  t.add(service::format_creds({"agent@drovane.example", "pass word", "\xea\xb2\xbd\xeb\xa6\xac PC",
                               "0123456789abcdef0123456789abcdef", "gate2.drovane.example", "dt-1"}));
  t.add(service::format_creds({"a", "p", "pc", "d", "", ""}));
  t.add("id\npw\nalias\ndevice");                                // from before the gate and token were kept
  t.add("id\r\npw\r\nalias\r\ndevice\r\ngate\r\ntok\r\nextra");  // CR stays in its field
  // Only three lines, fewer than the four of the oldest layout above.
  t.add("id\npw\nalias");
}

// The update envelope as the release tooling signs it: the manifest written as
// JSON text (as an object or as an array of its values), signed over the
// signing tag and its bytes.
std::string manifest_text(std::uint32_t format, const std::vector<std::array<std::string, 3>>& files,
                          bool as_array = false) {
  // With as_array each file is [name, size, sha256]; otherwise {"name", "size", "sha256"}, with
  // the size string turned into a number.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, size, sha] : files) {
    if (as_array)
      list.push_back({name, std::stoull(size), sha});
    else
      list.push_back({{"name", name}, {"size", std::stoull(size)}, {"sha256", sha}});
  }
  // The array form lists format, version, issued time and files in that order.
  if (as_array) return nlohmann::json::array({format, "2.0.0", 1900000000, list}).dump();
  // nlohmann::json keeps objects in a std::map, so dump writes the keys in sorted order.
  return nlohmann::json{{"format", format}, {"version", "2.0.0"}, {"issued", 1900000000}, {"files", list}}.dump();
}

void update_manifest() {
  Target t("update_manifest");
  const fuzz::UpdateSigner signer;
  // Both executables share one hash, so the manifest names the same digest twice.
  const std::string sha = updater::sha256_hex("executable");
  const std::vector<std::array<std::string, 3>> release = {
      {"Drovane-mac-update.zip", "123456", updater::sha256_hex("archive")},
      {"Drovane", "10", sha},
      {"drovane-service", "10", sha}};
  // Format 1 as object and as array, an unknown format 2, a list with an unexpected file name, and
  // an empty file list.
  for (const std::string& m :
       {manifest_text(1, release), manifest_text(1, release, true), manifest_text(2, release),
        manifest_text(1, {{"Drovane-mac-update.zip", "1", sha}, {"evil", "1", sha}}), manifest_text(1, {})}) {
    // The signature covers exactly the manifest text m that is embedded as a string, so the seed
    // verifies as written.
    const std::string envelope = nlohmann::json{{"manifest", m}, {"signature", signer.sign_hex(m)}}.dump();
    t.add(envelope);
    // The same envelope as a two-element array of manifest and signature.
    t.add(nlohmann::json::array({m, signer.sign_hex(m)}).dump());
    t.add(m);  // taken as a manifest the target signs
  }
}

// Seals as write_bundle_seal writes them, of a bundle made for the purpose.
void bundle_seal() {
  Target t("bundle_seal");
  // The process id keeps the folder apart from other runs of the tool.
  const fs::path dir = fs::temp_directory_path() / ("drovane-seal-seed-" + std::to_string(::getpid()));
  const fs::path contents = dir / "Drovane.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  std::ofstream(contents / "MacOS" / "Drovane") << "executable";
  std::ofstream(contents / "Info.plist") << "<plist/>";
  std::ofstream(contents / "Resources" / "strings.txt") << "\xec\x95\x88\xeb\x85\x95";
  // A relative symlink inside the bundle, so the seal records a link next to regular files.
  fs::create_symlink("strings.txt", contents / "Resources" / "current.txt");
  // The seal is read back only when writing it succeeded; the two formatted seals below are added
  // either way.
  if (updater::write_bundle_seal(dir / "Drovane.app", updater::kCodeSigningTeam)) {
    std::ifstream in(contents / std::string(updater::kSealPath), std::ios::binary);
    t.add(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  fs::remove_all(dir);
  t.add(updater::format_bundle_seal(updater::kCodeSigningTeam, {}));
  // A different team id with one entry, so a seal signed for some other team is seeded.
  t.add(updater::format_bundle_seal("OTHERTEAM0", {{"MacOS/Drovane", {false, updater::sha256_hex("x")}}}));
}

// Zip archives as the release tooling makes them (libarchive's writer), and
// the entries an archive must never get past the unpacker.
struct ZipItem {
  std::string name;
  // Entry kind as libarchive's AE_IF* constants.
  mode_t type;
  std::string data;  // content or link target
  mode_t mode = 0644;
  // When not empty the entry is written as a hard link to this path instead of its own content.
  std::string hardlink = {};
};
std::string zip_of(const std::vector<ZipItem>& items) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Every block libarchive writes is appended to out; returning n tells libarchive all of it was
  // taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_filetype(e, item.type);
    archive_entry_set_perm(e, item.mode);
    if (!item.hardlink.empty()) archive_entry_set_hardlink(e, item.hardlink.c_str());
    // Symlinks keep their target in data, which is why only regular files get a size and content
    // below.
    if (item.type == AE_IFLNK) archive_entry_set_symlink(e, item.data.c_str());
    if (item.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
    archive_write_header(a, e);
    if (item.type == AE_IFREG && !item.data.empty()) archive_write_data(a, item.data.data(), item.data.size());
    archive_entry_free(e);
  }
  // Close writes the zip's central directory; out is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

void update_archive() {
  Target t("update_archive");
  // A directory, a regular file, a resource, a symlink and a setuid service executable, plus a
  // seal whose hash matches the service executable's content.
  const std::vector<ZipItem> bundles = {
      {"Drovane.app/", AE_IFDIR, "", 0755},
      {"Drovane.app/Contents/MacOS/Drovane", AE_IFREG, "target executable", 0755},
      {"Drovane.app/Contents/Resources/strings.txt", AE_IFREG, "strings"},
      {"Drovane.app/Contents/Resources/current.txt", AE_IFLNK, "strings.txt", 0777},
      {"Drovane Service.app/Contents/MacOS/drovane-service", AE_IFREG, "service executable", 04755},
      {"Drovane Service.app/Contents/_CodeSignature/CodeSeal", AE_IFREG,
       updater::format_bundle_seal(updater::kCodeSigningTeam,
                                   {{"MacOS/drovane-service", {false, updater::sha256_hex("service executable")}}})}};
  t.add(zip_of(bundles));
  // Each hostile entry goes into its own archive after the full valid bundle, so one seed holds
  // exactly one bad entry: traversal, absolute path, escaping or absolute symlink, duplicate, a
  // path through a symlink, hard link and FIFO.
  for (const ZipItem& hostile : std::initializer_list<ZipItem>{
           {"../outside.txt", AE_IFREG, "x"},
           {"/tmp/absolute.txt", AE_IFREG, "x"},
           {"Drovane.app/Contents/up", AE_IFLNK, "../../../..", 0777},
           {"Drovane.app/Contents/abs", AE_IFLNK, "/etc", 0777},
           {"Drovane.app/Contents/MacOS/Drovane", AE_IFREG, "again"},
           {"Drovane.app/Contents/Resources/current.txt/through", AE_IFREG, "x"},
           {"Drovane.app/Contents/hard", AE_IFREG, "", 0644, "Drovane.app/Contents/MacOS/Drovane"},
           {"Drovane.app/Contents/fifo", AE_IFIFO, ""}}) {
    std::vector<ZipItem> items = bundles;
    items.push_back(hostile);
    t.add(zip_of(items));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output folder; anything else prints usage and exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT\n");
    return 2;
  }
  g_out = argv[1];
  // A null handler silences libtiff's warnings while the TIFF seeds are made.
  TIFFSetWarningHandler(nullptr);
  // Each generator writes only its own subfolder, so their order does not affect the output.
  gate_messages();
  strict_json();
  stun_response();
  punch_datagram();
  relay_header();
  noise_handshake();
  sealed_packet();
  kcp_segments();
  kcp_stream();
  h264_units();
  input_events();
  clip_messages();
  clip_file_list();
  file_messages();
  control_messages();
  chat_messages();
  channel_codec();
  file_transfer();
  command_line();
  user_dirs();
  pasteboard_text();
  pasteboard_tiff();
  pasteboard_jpeg();
  pasteboard_png();
  browser_signalling();
  webrtc_offer();
  stored_creds();
  update_manifest();
  bundle_seal();
  update_archive();
  return 0;
}
