// Noise handshake and transport against published known-answer vectors, and
// the sealed packet: layout, round trips, tampering, replay and reordering.
#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drovane/testing/bytes.h"
#include "drovane/testing/noise_access.h"
#include "drovane/transport/noise.h"

using drovane::testing::pattern;
using namespace drovane::transport;

namespace {

// Reads the string two hex digits at a time, so a lone final digit is skipped and "abc" yields the
// single byte 0xab.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes two lower-case hex digits per byte, high nibble first, so that mismatched byte strings
// print readably in failure messages.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Turns a vector into a 32-byte key. A wrong length fails the current test but still returns a
// key: a shorter input is zero-padded and a longer one is cut to 32 bytes.
std::array<uint8_t, 32> key32(const std::vector<uint8_t>& v) {
  std::array<uint8_t, 32> a{};
  EXPECT_EQ(v.size(), 32u);
  std::copy_n(v.begin(), std::min<size_t>(32, v.size()), a.begin());
  return a;
}

// Holds one known-answer case from either vector source. An empty handshake_hash means the source
// gives none, and play then skips that comparison.
struct Vector {
  std::string name;
  std::vector<uint8_t> prologue, psk, init_e, resp_e, handshake_hash;
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> messages;  // payload, ciphertext
};

// Plays a vector: handshake messages 0 and 1, then transport messages that
// alternate initiator → responder, responder → initiator.
void play(const Vector& v) {
  SCOPED_TRACE(v.name);
  // Each side is given the vector's fixed ephemeral key, so its output is deterministic and can
  // match the expected ciphertext byte for byte.
  NoiseHandshakeOptions io{v.prologue, key32(v.init_e)};
  NoiseHandshakeOptions ro{v.prologue, key32(v.resp_e)};
  auto psk = key32(v.psk);
  auto ini = build_noise_handshake(NoiseRole::Initiator, psk, io);
  auto res = build_noise_handshake(NoiseRole::Responder, psk, ro);
  ASSERT_TRUE(ini && res);
  // The first two messages are the handshake, and any further messages are transport messages.
  ASSERT_GE(v.messages.size(), 2u);

  auto m0 = noise_write_handshake_payload(*ini, v.messages[0].first);
  ASSERT_TRUE(m0) << noise_error_text(m0.error());
  EXPECT_EQ(hex(*m0), hex(v.messages[0].second));
  auto p0 = noise_read_handshake_payload(*res, *m0);
  ASSERT_TRUE(p0) << noise_error_text(p0.error());
  EXPECT_EQ(*p0, v.messages[0].first);

  // The responder answers only after it has read message 0; the handshake must be finished on both
  // sides before either converts to transport.
  auto m1 = noise_write_handshake_payload(*res, v.messages[1].first);
  ASSERT_TRUE(m1) << noise_error_text(m1.error());
  EXPECT_EQ(hex(*m1), hex(v.messages[1].second));
  auto p1 = noise_read_handshake_payload(*ini, *m1);
  ASSERT_TRUE(p1) << noise_error_text(p1.error());
  EXPECT_EQ(*p1, v.messages[1].first);

  ASSERT_TRUE(ini->is_finished() && res->is_finished());
  if (!v.handshake_hash.empty()) {
    EXPECT_EQ(hex(ini->handshake_hash()), hex(v.handshake_hash));
    EXPECT_EQ(hex(res->handshake_hash()), hex(v.handshake_hash));
  }
  auto ci = noise_into_transport(std::move(*ini));
  auto cr = noise_into_transport(std::move(*res));
  ASSERT_TRUE(ci && cr);

  // Each direction keeps its own counter starting at 0. Message 2 uses initiator nonce 0, message
  // 3 uses responder nonce 0, and message 4 uses initiator nonce 1.
  uint64_t n_init = 0, n_resp = 0;
  for (size_t i = 2; i < v.messages.size(); ++i) {
    // Even indices come from the initiator because indices 0 and 1 were the handshake, which the
    // initiator opened.
    const bool from_init = (i % 2) == 0;
    NoiseChannel& tx = from_init ? *ci : *cr;
    NoiseChannel& rx = from_init ? *cr : *ci;
    uint64_t& n = from_init ? n_init : n_resp;
    // The nonce is passed explicitly, so the test rather than the channel's own counter decides
    // which nonce each vector message uses.
    auto ct = tx.encrypt_with_nonce(n, v.messages[i].first);
    ASSERT_TRUE(ct);
    EXPECT_EQ(hex(*ct), hex(v.messages[i].second)) << "message " << i;
    auto pt = rx.decrypt_with_nonce(n, *ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, v.messages[i].first);
    ++n;
  }
}

// Reads the file below DROVANE_SOURCE_DIR. If it cannot be opened, the current test fails and an
// empty list is returned, which CacophonyKnownAnswers then also rejects through its size check.
std::vector<Vector> load_cacophony() {
  std::ifstream f(std::string(DROVANE_SOURCE_DIR) +
                  "/libs/transport/tests/secure/data/nnpsk0_25519_chachapoly_blake2s.json");
  EXPECT_TRUE(f.good());
  std::vector<Vector> out;
  if (!f) return out;
  auto j = nlohmann::json::parse(f);
  for (auto& e : j.at("vectors")) {
    Vector v;
    v.name = "cacophony " + e.at("protocol_name").get<std::string>();
    // The protocol name and prologue checks make sure the file describes the protocol under test.
    // Only the initiator's first PSK is read.
    EXPECT_EQ(e.at("protocol_name").get<std::string>(), std::string(kNoiseProtocolName));
    v.prologue = unhex(e.at("init_prologue").get<std::string>());
    EXPECT_EQ(e.at("resp_prologue"), e.at("init_prologue"));
    v.psk = unhex(e.at("init_psks").at(0).get<std::string>());
    v.init_e = unhex(e.at("init_ephemeral").get<std::string>());
    v.resp_e = unhex(e.at("resp_ephemeral").get<std::string>());
    v.handshake_hash = unhex(e.at("handshake_hash").get<std::string>());
    for (auto& m : e.at("messages"))
      v.messages.emplace_back(unhex(m.at("payload").get<std::string>()), unhex(m.at("ciphertext").get<std::string>()));
    out.push_back(std::move(v));
  }
  return out;
}

// vectors.txt of the Debian package golang-github-flynn-noise-dev: blocks of
// key=value lines separated by blank lines.
std::vector<Vector> load_flynn() {
  std::ifstream f("/usr/share/gocode/src/github.com/flynn/noise/vectors.txt");
  EXPECT_TRUE(f.good()) << "install golang-github-flynn-noise-dev (scripts/deps)";
  std::vector<Vector> out;
  std::map<std::string, std::string> kv;
  // Closes one block. It keeps the block only if its handshake field equals kNoiseProtocolName,
  // then clears kv for the next block; a missing key reads as an empty string.
  auto finish = [&] {
    if (kv["handshake"] == kNoiseProtocolName) {
      Vector v;
      // Vectors are numbered by how many have been kept, so "flynn #0" is the first matching
      // block, not the first block in the file.
      v.name = "flynn #" + std::to_string(out.size());
      v.prologue = unhex(kv["prologue"]);
      v.psk = unhex(kv["preshared_key"]);
      v.init_e = unhex(kv["gen_init_ephemeral"]);
      v.resp_e = unhex(kv["gen_resp_ephemeral"]);
      // Messages are collected from msg_0 upward, stopping at the first index that has no
      // ciphertext.
      for (int i = 0; kv.count("msg_" + std::to_string(i) + "_ciphertext"); ++i)
        v.messages.emplace_back(unhex(kv["msg_" + std::to_string(i) + "_payload"]),
                                unhex(kv["msg_" + std::to_string(i) + "_ciphertext"]));
      out.push_back(std::move(v));
    }
    kv.clear();
  };
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) {
      finish();
      continue;
    }
    // Lines without '=' are ignored. The value is everything after the first '=', so a value may
    // itself contain '='.
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Covers the last block when the file does not end in a blank line. With an empty kv, or a
  // missing file, nothing is kept because the handshake field is empty.
  finish();
  return out;
}

struct Pair {
  NoiseChannel init, resp;
};

// Runs the two-message handshake with a PSK of 32 copies of psk_byte and returns both transport
// channels. It uses EXPECT rather than ASSERT because gtest's ASSERT only works in void functions.
// Pairs built from different psk_byte values share no keys.
Pair handshake_pair(uint8_t psk_byte = 7) {
  std::array<uint8_t, 32> psk;
  psk.fill(psk_byte);
  auto ini = build_noise_initiator(psk);
  auto res = build_noise_responder(psk);
  EXPECT_TRUE(ini && res);
  auto m1 = noise_write_handshake(*ini);
  EXPECT_TRUE(m1);
  EXPECT_TRUE(noise_read_handshake(*res, *m1));
  auto m2 = noise_write_handshake(*res);
  EXPECT_TRUE(m2);
  EXPECT_TRUE(noise_read_handshake(*ini, *m2));
  auto ci = noise_into_transport(std::move(*ini));
  auto cr = noise_into_transport(std::move(*res));
  EXPECT_TRUE(ci && cr);
  return Pair{std::move(*ci), std::move(*cr)};
}

// Reads `bytes` bytes at `at` as a big-endian unsigned number; the caller must make sure they lie
// inside p. For example, {0, 2} read at 0 with 2 bytes gives 2.
uint64_t be(const std::vector<uint8_t>& p, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[at + i];
  return v;
}

// Nonces of every chunk of a sealed packet, in order.
std::vector<uint64_t> chunk_nonces(const std::vector<uint8_t>& p) {
  std::vector<uint64_t> out;
  // Walks the sealed layout: a 2-byte chunk count, then for each chunk an 8-byte nonce and a
  // 4-byte length (ciphertext plus its 16-byte tag), followed by that many bytes. Each chunk
  // header is therefore 12 bytes.
  size_t n = be(p, 0, 2), pos = 2;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(be(p, pos, 8));
    pos += 12 + be(p, pos + 8, 4);
  }
  return out;
}

}  // namespace

TEST(NoiseVectors, CacophonyKnownAnswers) {
  auto vs = load_cacophony();
  // The data file is expected to hold exactly one vector.
  ASSERT_EQ(vs.size(), 1u);
  for (auto& v : vs) play(v);
}

TEST(NoiseVectors, FlynnKnownAnswers) {
  auto vs = load_flynn();
  // Empty and non-empty prologue, empty and non-empty handshake payloads.
  ASSERT_GE(vs.size(), 4u);
  // Records whether any kept vector has an empty prologue.
  bool empty_prologue = false;
  for (auto& v : vs) {
    empty_prologue = empty_prologue || v.prologue.empty();
    play(v);
  }
  EXPECT_TRUE(empty_prologue) << "the road's own case (empty prologue) must be among them";
}

TEST(NoiseHandshake, RoadHandshakeAgreesAndHasFixedSizes) {
  std::array<uint8_t, 32> psk;
  psk.fill(0x42);
  auto ini = build_noise_initiator(psk);
  auto res = build_noise_responder(psk);
  ASSERT_TRUE(ini && res);
  EXPECT_EQ(res->role(), NoiseRole::Responder);
  auto m1 = noise_write_handshake(*ini);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 48u);  // e + tag of the empty payload (the PSK keys it)
  ASSERT_TRUE(noise_read_handshake(*res, *m1));
  auto m2 = noise_write_handshake(*res);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), 48u);
  ASSERT_TRUE(noise_read_handshake(*ini, *m2));
  EXPECT_EQ(ini->handshake_hash(), res->handshake_hash());
  auto ci = noise_into_transport(std::move(*ini));
  auto cr = noise_into_transport(std::move(*res));
  ASSERT_TRUE(ci && cr);
  // A freshly converted channel starts its send counter at 0.
  EXPECT_EQ(ci->send_counter(), 0u);
  // The responder seals and the initiator opens, because each direction has its own key.
  auto sealed = seal_chunked(*cr, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(sealed);
  auto opened = open_sealed(*ci, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(NoiseHandshake, RefusalsAndErrors) {
  // The PSK is all zeros and `other` is all ones, so the two sides derive different keys.
  std::array<uint8_t, 32> psk{}, other{};
  other.fill(1);
  // A different PSK: the responder cannot open message 1.
  {
    auto ini = build_noise_initiator(psk);
    auto res = build_noise_responder(other);
    auto m1 = noise_write_handshake(*ini);
    auto r = noise_read_handshake(*res, *m1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NoiseError::Decrypt);
    EXPECT_EQ(noise_error_text(r.error()), "decrypt error");
  }
  // Out of turn, unfinished, oversize and short messages.
  {
    auto res = build_noise_responder(psk);
    // A responder that has not yet read message 1 is out of turn to write.
    auto w = noise_write_handshake(*res);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), NoiseError::InvalidState);
    // One message as long as kNoiseMaxMessageLen and another one byte over 32 + 16 +
    // kNoiseHandshakeBufLen are both refused as too long, so both limits are exercised.
    std::vector<uint8_t> huge(kNoiseMaxMessageLen, 0);
    EXPECT_EQ(noise_read_handshake(*res, huge).error(), NoiseError::MessageTooLong);
    std::vector<uint8_t> over_buf(32 + 16 + kNoiseHandshakeBufLen + 1, 0);
    EXPECT_EQ(noise_read_handshake(*res, over_buf).error(), NoiseError::MessageTooLong);
    // At 47 bytes, the message is one byte short of the 48-byte message 1 (32-byte ephemeral key
    // plus 16-byte tag).
    std::vector<uint8_t> tiny(47, 0);
    EXPECT_EQ(noise_read_handshake(*res, tiny).error(), NoiseError::MessageTooShort);
    // A handshake that is not finished cannot become a transport channel.
    auto t = noise_into_transport(std::move(*res));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), NoiseError::InvalidState);
  }
}

TEST(NoiseHandshake, FailedMessageLeavesStateForTheRepeat) {
  // The initiator repeats message 1 until it is answered; a damaged copy
  // must not spoil the state for the good one that follows.
  std::array<uint8_t, 32> psk{};
  auto ini = build_noise_initiator(psk);
  auto res = build_noise_responder(psk);
  auto m1 = noise_write_handshake(*ini);
  auto bad = *m1;
  // Flips the lowest bit of the last byte, which lies in the tag, so authentication fails.
  bad.back() ^= 1;
  EXPECT_FALSE(noise_read_handshake(*res, bad));
  // The same responder still accepts the intact copy afterwards.
  ASSERT_TRUE(noise_read_handshake(*res, *m1));
  auto m2 = noise_write_handshake(*res);
  ASSERT_TRUE(m2);
  ASSERT_TRUE(noise_read_handshake(*ini, *m2));
  EXPECT_TRUE(noise_into_transport(std::move(*ini)).has_value());
}

TEST(SealedPacket, LayoutAndRoundTripsBySize) {
  struct Case {
    size_t len;
    size_t chunks;
  };
  // Pairs each payload length with its expected chunk count. Chunks carry up to 60000 bytes, so
  // 60001 needs 2 chunks and 1048576 needs 18 (17 full chunks plus 28576 bytes). An empty payload
  // still takes one chunk.
  const Case cases[] = {{0, 1}, {1, 1}, {59999, 1}, {60000, 1}, {60001, 2}, {120000, 2}, {120001, 3}, {1048576, 18}};
  auto p = handshake_pair();
  for (auto c : cases) {
    SCOPED_TRACE(c.len);
    auto payload = pattern(c.len, static_cast<uint32_t>(c.len));
    // The first chunk's nonce is the send counter before sealing, and later chunks follow it one
    // by one.
    const uint64_t first = p.resp.send_counter();
    auto sealed = seal_chunked(p.resp, payload);
    ASSERT_TRUE(sealed);
    // Each chunk adds 28 bytes (a 12-byte header plus a 16-byte tag), and the count adds 2 more.
    // For example, 60001 bytes seal to 60001 + 56 + 2 = 60059.
    EXPECT_EQ(sealed->size(), c.len + 28 * c.chunks + 2);
    EXPECT_EQ(sealed->size(), sealed_size(c.len));
    // The count sits at offset 0. The first chunk's length field sits at offset 10, after the
    // count and the 8-byte nonce.
    EXPECT_EQ(be(*sealed, 0, 2), c.chunks);
    auto nonces = chunk_nonces(*sealed);
    ASSERT_EQ(nonces.size(), c.chunks);
    for (size_t i = 0; i < nonces.size(); ++i) EXPECT_EQ(nonces[i], first + i);
    // First chunk length field: full chunks are 60000 + 16.
    EXPECT_EQ(be(*sealed, 10, 4), std::min<size_t>(c.len, 60000) + 16);
    auto opened = open_sealed(p.init, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, payload);
  }
  // An empty payload sealed by the initiator is 2 + 28 = 30 bytes.
  auto empty = seal_chunked(p.init, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 30u);
}

TEST(SealedPacket, TamperedOrMalformedPacketsAreRefused) {
  auto p = handshake_pair();
  // Chunk 1 carries 60000 bytes and chunk 2 carries 10; chunk 2's length field is 10 + 16 = 26.
  auto payload = pattern(60010, 1);  // two chunks
  auto good = seal_chunked(p.resp, payload);
  ASSERT_TRUE(good);
  // 60030 is the 2-byte count plus chunk 1's 12-byte header and 60016 bytes. Chunk 2's length
  // field occupies second+8 to second+11.
  const size_t second = 2 + 12 + 60016;  // start of chunk 2
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;
    OpenError want;
  };
  // b[1] is the low byte of the count. Raising the low length byte from 26 to 27 reaches one byte
  // past the end, while 15 leaves no room for the tag. b[20] lies inside chunk 1's ciphertext,
  // which starts at 14.
  const std::vector<Case> cases = {
      {"count above chunks present", [](auto& b) { b[1] = 3; }, OpenError::Malformed},
      {"truncated in chunk header", [&](auto& b) { b.resize(second + 5); }, OpenError::Malformed},
      {"length beyond packet", [&](auto& b) { b[second + 11] += 1; }, OpenError::Malformed},
      {"length below tag", [&](auto& b) { b[second + 8] = b[second + 9] = b[second + 10] = 0, b[second + 11] = 15; },
       OpenError::Malformed},
      {"length 65536", [&](auto& b) { b[second + 8] = 0, b[second + 9] = 1, b[second + 10] = b[second + 11] = 0; },
       OpenError::Malformed},
      {"ciphertext bit", [](auto& b) { b[20] ^= 0x80; }, OpenError::Decrypt},
      {"tag bit", [&](auto& b) { b.back() ^= 1; }, OpenError::Decrypt},
      {"nonce changed", [&](auto& b) { b[second + 7] ^= 0x10; }, OpenError::Decrypt},
      {"reserved nonce", [](auto& b) { std::fill(b.begin() + 2, b.begin() + 10, 0xFF); }, OpenError::Decrypt},
      {"chunk order swapped",
       [&](auto& b) {
         // Each chunk still authenticates under its own nonce; only the
         // rising-nonce rule catches the shuffle.
         std::vector<uint8_t> c1(b.begin() + 2, b.begin() + second), c2(b.begin() + second, b.end());
         // The swapped chunks keep their own lengths, so the packet still parses to its full size.
         std::copy(c2.begin(), c2.end(), b.begin() + 2);
         std::copy(c1.begin(), c1.end(), b.begin() + 2 + c2.size());
       },
       OpenError::Replay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case mutates a fresh copy of the good packet.
    auto b = *good;
    c.mutate(b);
    auto r = open_sealed(p.init, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  // None of the refusals above burnt the packet's nonces: the original opens.
  auto r = open_sealed(p.init, *good);
  // This succeeds only if none of the refused opens marked the packet's nonces as seen.
  ASSERT_TRUE(r) << open_error_text(r.error());
  EXPECT_EQ(*r, payload);
}

TEST(SealedPacket, TrailingBytesIgnoredAndWrongDirectionRefused) {
  auto p = handshake_pair();
  auto payload = pattern(100, 2);
  auto sealed = seal_chunked(p.resp, payload);
  auto with_tail = *sealed;
  // Five bytes follow the last chunk; the count, not the buffer size, decides where parsing stops.
  with_tail.insert(with_tail.end(), {9, 9, 9, 9, 9});
  auto r = open_sealed(p.init, with_tail);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, payload);
  // Reflected back at its sender: the other direction's key does not open it.
  auto back = open_sealed(p.resp, *sealed);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), OpenError::Decrypt);
  // A channel of another session (other PSK) does not open it either.
  auto q = handshake_pair(9);
  EXPECT_FALSE(open_sealed(q.init, *sealed));
  // A channel without keys refuses both ways.
  NoiseChannel none;
  EXPECT_FALSE(seal_chunked(none, payload));
  EXPECT_FALSE(open_sealed(none, *sealed));
}

TEST(SealedPacket, ReplayWindow) {
  auto p = handshake_pair();
  std::vector<std::vector<uint8_t>> pk;
  // The five packets carry responder nonces 0 to 4.
  for (int i = 0; i < 5; ++i) pk.push_back(*seal_chunked(p.resp, pattern(10, i)));
  // Out of order within the window is fine, each exactly once.
  for (int i : {2, 0, 4, 1, 3}) {
    auto r = open_sealed(p.init, pk[i]);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, pattern(10, i));
  }
  // Each packet was accepted once above, so every second open is a replay.
  for (int i = 0; i < 5; ++i) {
    auto r = open_sealed(p.init, pk[i]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpenError::Replay);
  }
  // A packet whose nonce has fallen out of the window is refused even if
  // never seen: its slot can no longer tell.
  auto old = *seal_chunked(p.resp, pattern(10, 99));
  NoiseChannelTestAccess::set_send_counter(p.resp, p.resp.send_counter() + NoiseChannel::kReplayWindow + 5);
  ASSERT_TRUE(open_sealed(p.init, *seal_chunked(p.resp, pattern(3, 3))));
  auto r = open_sealed(p.init, old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OpenError::Replay);
  // Just inside the window still opens.
  auto top = p.resp.send_counter() - 1;
  NoiseChannelTestAccess::set_send_counter(p.resp, top - (NoiseChannel::kReplayWindow - 1));
  auto edge = seal_chunked(p.resp, pattern(3, 4));
  EXPECT_TRUE(open_sealed(p.init, *edge).has_value());
}

TEST(SealedPacket, DuplicateChunkInsidePacketIsReplay) {
  auto p = handshake_pair();
  auto one = *seal_chunked(p.resp, pattern(40, 5));
  // Same chunk twice, count 2: both would decrypt, but the nonce repeats.
  std::vector<uint8_t> twice = {0, 2};
  twice.insert(twice.end(), one.begin() + 2, one.end());
  twice.insert(twice.end(), one.begin() + 2, one.end());
  auto r = open_sealed(p.init, twice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OpenError::Replay);
}

TEST(SealedPacket, ReservedNonceIsNeverUsed) {
  auto p = handshake_pair();
  // The counter sits one below the reserved nonce.
  NoiseChannelTestAccess::set_send_counter(p.resp, kNoiseReservedNonce - 1);
  // Two chunks would need 2^64-2 and 2^64-1: the whole packet is refused.
  auto two = seal_chunked(p.resp, pattern(60001, 1));
  ASSERT_FALSE(two);
  // seal_chunked reports its failure as text.
  EXPECT_EQ(two.error(), "nonce exhausted");
  // The counter stops at the reserved value instead of wrapping to 0.
  EXPECT_EQ(p.resp.send_counter(), kNoiseReservedNonce);
  EXPECT_FALSE(seal_chunked(p.resp, pattern(1, 1)));
  EXPECT_EQ(p.resp.send_counter(), kNoiseReservedNonce);
}

TEST(SealedPacket, ConcurrentSealingNeverRepeatsANonce) {
  auto p = handshake_pair();
  constexpr int kThreads = 6, kPer = 300;
  std::vector<std::vector<std::vector<uint8_t>>> out(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Each thread seeds its generator with its own index, so the packet lengths repeat from run
      // to run.
      std::mt19937 r(t);
      for (int i = 0; i < kPer; ++i) {
        // Mostly small, sometimes several chunks.
        size_t len = (i % 25 == 0) ? 60000 + r() % 70000 : r() % 2000;
        auto s = seal_chunked(p.resp, pattern(len, t * 100000 + i));
        ASSERT_TRUE(s);
        out[t].push_back(std::move(*s));
      }
    });
  }
  for (auto& t : ts) t.join();
  std::set<uint64_t> seen;
  size_t chunks = 0;
  for (auto& v : out)
    for (auto& pk : v)
      for (uint64_t n : chunk_nonces(pk)) {
        ++chunks;
        EXPECT_TRUE(seen.insert(n).second) << "nonce " << n << " used twice";
      }
  // Every nonce is distinct, and the sender's counter equals the total number of chunks. Each
  // chunk therefore took exactly one counter value.
  EXPECT_EQ(seen.size(), chunks);
  EXPECT_EQ(p.resp.send_counter(), chunks);
  // The receiver takes them interleaved across threads (not in nonce order).
  for (int i = 0; i < kPer; ++i)
    for (int t = kThreads - 1; t >= 0; --t) {
      auto r = open_sealed(p.init, out[t][i]);
      ASSERT_TRUE(r) << open_error_text(r.error());
    }
}
