/*
 * Implements the Noise NNpsk0 handshake with X25519, ChaCha20-Poly1305 and BLAKE2s from OpenSSL,
 * then the transport channel and a chunked sealed-packet format. NoiseHandshake keeps its State
 * behind a pointer; the write and read functions take turns by role and step over two messages,
 * and noise_into_transport splits the chaining key into one key per direction for a NoiseChannel.
 * The channel hands out send nonces atomically; seal_chunked gives each chunk its own nonce, and
 * open_sealed checks nonces against a replay window under a mutex before decrypting. Secrets are
 * wiped on destruction and when moved out of.
 */
#include "drovane/transport/noise.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "drovane/base/byte_order.h"

namespace drovane::transport {

namespace {

constexpr size_t kHashLen = 32;
constexpr size_t kDhLen = 32;
constexpr size_t kHmacBlock = 64;  // BLAKE2s block size

using Key = std::array<uint8_t, 32>;

// May return null if the provider lacks BLAKE2s; build_noise_handshake checks this before any
// handshake starts.
const EVP_MD* blake2s() {
  // Fetched once; the implicit provider object lives for the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

// Writes HASH(a || b), 32 bytes, to out. out may be the same buffer as a, as in mix_hash, because
// both inputs are consumed before the digest is written.
bool hash(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  unsigned int n = 0;
  bool ok = EVP_DigestInit_ex(ctx, blake2s(), nullptr) == 1 && EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == kHashLen;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// HMAC with BLAKE2s, always a 32-byte result; a key longer than the 64-byte block is hashed first
// by HMAC.
bool hmac(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t* out) {
  unsigned int n = 0;
  static_assert(kHashLen <= kHmacBlock);
  if (!HMAC(blake2s(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n)) return false;
  return n == kHashLen;
}

// HKDF of the Noise framework with two or three outputs.
bool hkdf(const Key& ck, std::span<const uint8_t> ikm, size_t outputs, Key& o1, Key& o2, Key* o3) {
  Key temp{};
  uint8_t buf[kHashLen + 1];
  bool ok = hmac(ck, ikm, temp.data());
  buf[0] = 0x01;
  ok = ok && hmac(temp, std::span(buf, 1), o1.data());
  std::memcpy(buf, o1.data(), kHashLen);
  buf[kHashLen] = 0x02;
  ok = ok && hmac(temp, std::span(buf, kHashLen + 1), o2.data());
  if (ok && outputs == 3 && o3) {
    std::memcpy(buf, o2.data(), kHashLen);
    buf[kHashLen] = 0x03;
    ok = hmac(temp, std::span(buf, kHashLen + 1), o3->data());
  }
  OPENSSL_cleanse(temp.data(), temp.size());
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

// ChaCha20-Poly1305 with the Noise nonce layout: 4 zero bytes, then the
// 64-bit counter little-endian. One cipher context per thread, reused.
struct CipherCtx {
  // Allocation may fail and leave ctx null; the AEAD helpers check for it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* thread_cipher_ctx() {
  // thread_local gives each thread its own context, so concurrent seals do not share cipher state.
  // Every call re-initialises it with its own key and IV.
  thread_local CipherCtx c;
  return c.ctx;
}

const EVP_CIPHER* chacha() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

// For example, n = 1 gives 00 00 00 00 01 00 00 00 00 00 00 00.
void noise_iv(uint64_t n, uint8_t iv[12]) {
  std::memset(iv, 0, 4);
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// out must hold pt.size() + kNoiseTagLen bytes: ciphertext followed by the tag. ad is h during the
// handshake and empty in transport.
bool aead_encrypt(const Key& k, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> pt, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
  if (!ctx || !chacha()) return false;
  uint8_t iv[12];
  noise_iv(n, iv);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, chacha(), k.data(), iv, nullptr) != 1) return false;
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  int total = 0;
  if (!pt.empty()) {
    if (EVP_EncryptUpdate(ctx, out, &len, pt.data(), static_cast<int>(pt.size())) != 1) return false;
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx, out + total, &len) != 1) return false;
  total += len;
  if (static_cast<size_t>(total) != pt.size()) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kNoiseTagLen, out + pt.size()) == 1;
}

// ct is body followed by tag. The tag is set before the final call, which fails if it does not
// verify. out needs ct.size() - kNoiseTagLen bytes.
bool aead_decrypt(const Key& k, uint64_t n, std::span<const uint8_t> ad, std::span<const uint8_t> ct, uint8_t* out) {
  if (ct.size() < kNoiseTagLen) return false;
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
  if (!ctx || !chacha()) return false;
  uint8_t iv[12];
  noise_iv(n, iv);
  const size_t body = ct.size() - kNoiseTagLen;
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, chacha(), k.data(), iv, nullptr) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  int total = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx, out, &len, ct.data(), static_cast<int>(body)) != 1) return false;
    total = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kNoiseTagLen, const_cast<uint8_t*>(ct.data() + body)) != 1)
    return false;
  if (EVP_DecryptFinal_ex(ctx, out + total, &len) != 1) return false;
  return static_cast<size_t>(total + len) == body;
}

struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;

// X25519 agreement into out, 32 bytes; a failure to load either key or derive returns false, which
// callers map to NoiseError::Dh.
bool dh(const Key& priv, const Key& peer_pub, Key& out) {
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
  if (!mine || !peer) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.get(), nullptr);
  if (!ctx) return false;
  size_t len = out.size();
  // libcrypto refuses an all-zero shared secret (low-order peer point).
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == kDhLen;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Derives the X25519 public key for a private key, used for the ephemeral key.
bool public_from_private(const Key& priv, Key& pub) {
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!k) return false;
  size_t len = pub.size();
  return EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) == 1 && len == kDhLen;
}

}  // namespace

std::string noise_error_text(NoiseError e) {
  switch (e) {
    case NoiseError::BadPattern:
      return "bad pattern";
    case NoiseError::InvalidState:
      return "invalid state";
    case NoiseError::MessageTooLong:
      return "message too long";
    case NoiseError::MessageTooShort:
      return "message too short";
    case NoiseError::Decrypt:
      return "decrypt error";
    case NoiseError::Dh:
      return "dh error";
    case NoiseError::NonceExhausted:
      return "nonce exhausted";
    case NoiseError::Backend:
      return "crypto backend error";
  }
  return "unknown noise error";
}

std::string_view open_error_text(OpenError e) {
  switch (e) {
    case OpenError::Malformed:
      return "malformed sealed packet";
    case OpenError::Decrypt:
      return "sealed packet failed to decrypt";
    case OpenError::Replay:
      return "sealed packet replayed or too old";
  }
  return "unknown open error";
}

// Returns an empty vector with capacity reserved; callers append to it.
std::vector<uint8_t> alloc_byte_buffer(size_t len) {
  std::vector<uint8_t> v;
  v.reserve(len);
  return v;
}

// ---------------------------------------------------------------- handshake

struct NoiseHandshake::State {
  // Decides which of the two messages this side writes and which it reads.
  NoiseRole role = NoiseRole::Initiator;
  // SymmetricState
  Key ck{};
  Key h{};
  Key k{};
  // Stays false until the first mix_key, and while it is false EncryptAndHash passes data through
  // unencrypted. n counts nonces under k and is reset on every new key.
  bool has_k = false;
  uint64_t n = 0;
  // HandshakeState
  Key psk{};
  Key e_priv{};
  Key e_pub{};
  Key re{};
  // Set when the ephemeral private key comes from options; generate_ephemeral then keeps it
  // instead of drawing random bytes.
  bool fixed_e = false;
  int step = 0;  // messages done: 0, 1, 2

  // Wipes ck, k, psk and e_priv; this also runs for the trial copies made while reading.
  ~State() {
    OPENSSL_cleanse(ck.data(), ck.size());
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(psk.data(), psk.size());
    OPENSSL_cleanse(e_priv.data(), e_priv.size());
  }

  // h = HASH(h || data).
  bool mix_hash(std::span<const uint8_t> data) { return hash(h, data, h.data()); }

  // ck and k are replaced from HKDF(ck, ikm), and the nonce restarts at 0.
  bool mix_key(std::span<const uint8_t> ikm) {
    Key o1, o2;
    if (!hkdf(ck, ikm, 2, o1, o2, nullptr)) return false;
    ck = o1;
    k = o2;
    has_k = true;
    n = 0;
    OPENSSL_cleanse(o2.data(), o2.size());
    return true;
  }

  // Used for the PSK: ck takes o1, o2 is mixed into h and k becomes o3.
  bool mix_key_and_hash(std::span<const uint8_t> ikm) {
    Key o1, o2, o3;
    if (!hkdf(ck, ikm, 3, o1, o2, &o3)) return false;
    ck = o1;
    bool ok = mix_hash(o2);
    k = o3;
    has_k = true;
    n = 0;
    OPENSSL_cleanse(o3.data(), o3.size());
    return ok;
  }

  // EncryptAndHash onto the end of `out`.
  std::expected<void, NoiseError> encrypt_and_hash(std::span<const uint8_t> pt, std::vector<uint8_t>& out) {
    // The AEAD uses the current h as associated data, and h then absorbs the appended bytes, so
    // both sides must run the same operations in the same order.
    size_t start = out.size();
    if (!has_k) {
      out.insert(out.end(), pt.begin(), pt.end());
    } else {
      // The reserved nonce value is never used for encryption.
      if (n == kNoiseReservedNonce) return std::unexpected(NoiseError::NonceExhausted);
      out.resize(start + pt.size() + kNoiseTagLen);
      if (!aead_encrypt(k, n, h, pt, out.data() + start)) return std::unexpected(NoiseError::Backend);
      ++n;
    }
    if (!mix_hash(std::span(out.data() + start, out.size() - start))) return std::unexpected(NoiseError::Backend);
    return {};
  }

  // Decrypts with the old h as associated data, then mixes in the ciphertext, not the plaintext,
  // to match the writer.
  std::expected<std::vector<uint8_t>, NoiseError> decrypt_and_hash(std::span<const uint8_t> ct) {
    std::vector<uint8_t> pt;
    if (!has_k) {
      pt.assign(ct.begin(), ct.end());
    } else {
      if (ct.size() < kNoiseTagLen) return std::unexpected(NoiseError::MessageTooShort);
      if (n == kNoiseReservedNonce) return std::unexpected(NoiseError::NonceExhausted);
      pt.resize(ct.size() - kNoiseTagLen);
      if (!aead_decrypt(k, n, h, ct, pt.data())) return std::unexpected(NoiseError::Decrypt);
      ++n;
    }
    if (!mix_hash(ct)) return std::unexpected(NoiseError::Backend);
    return pt;
  }

  // Draws a fresh random ephemeral unless a fixed one was supplied.
  bool generate_ephemeral() {
    if (!fixed_e && RAND_priv_bytes(e_priv.data(), static_cast<int>(e_priv.size())) != 1) return false;
    return public_from_private(e_priv, e_pub);
  }
};

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> s) : s_(std::move(s)) {}
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() = default;

// A handshake whose state was consumed by noise_into_transport reports Initiator.
NoiseRole NoiseHandshake::role() const { return s_ ? s_->role : NoiseRole::Initiator; }
// Finished after both messages have been written or read.
bool NoiseHandshake::is_finished() const { return s_ && s_->step == 2; }
// Returns all zeros once the state is gone.
std::array<uint8_t, 32> NoiseHandshake::handshake_hash() const { return s_ ? s_->h : Key{}; }

// h starts as the hash of the protocol name and ck as a copy of it; then the prologue is mixed
// into h and the PSK is stored for the first message. Missing algorithms are reported as
// BadPattern.
std::expected<NoiseHandshake, NoiseError> build_noise_handshake(NoiseRole role, std::span<const uint8_t, 32> psk,
                                                                const NoiseHandshakeOptions& opts) {
  if (!blake2s() || !chacha()) return std::unexpected(NoiseError::BadPattern);
  auto s = std::make_unique<NoiseHandshake::State>();
  s->role = role;
  // The protocol name is longer than HASHLEN, so h starts as its hash.
  static_assert(kNoiseProtocolName.size() > kHashLen);
  std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(kNoiseProtocolName.data()), kNoiseProtocolName.size());
  if (!hash(name, {}, s->h.data())) return std::unexpected(NoiseError::Backend);
  s->ck = s->h;
  if (!s->mix_hash(opts.prologue)) return std::unexpected(NoiseError::Backend);
  std::copy(psk.begin(), psk.end(), s->psk.begin());
  if (opts.fixed_ephemeral) {
    s->e_priv = *opts.fixed_ephemeral;
    s->fixed_e = true;
  }
  return NoiseHandshake(std::move(s));
}

std::expected<NoiseHandshake, NoiseError> build_noise_initiator(std::span<const uint8_t, 32> psk) {
  return build_noise_handshake(NoiseRole::Initiator, psk, {});
}

std::expected<NoiseHandshake, NoiseError> build_noise_responder(std::span<const uint8_t, 32> psk) {
  return build_noise_handshake(NoiseRole::Responder, psk, {});
}

// Pattern NNpsk0:  -> psk, e      <- e, ee
std::expected<std::vector<uint8_t>, NoiseError> noise_write_handshake_payload(NoiseHandshake& hs,
                                                                              std::span<const uint8_t> payload) {
  auto* s = hs.s_.get();
  if (!s) return std::unexpected(NoiseError::InvalidState);
  // The initiator writes at step 0 and the responder at step 1.
  const bool my_turn =
      (s->step == 0 && s->role == NoiseRole::Initiator) || (s->step == 1 && s->role == NoiseRole::Responder);
  if (!my_turn) return std::unexpected(NoiseError::InvalidState);
  // The message is a 32-byte ephemeral key followed by the encrypted payload and its tag.
  if (kDhLen + payload.size() + kNoiseTagLen > kNoiseHandshakeBufLen)
    return std::unexpected(NoiseError::MessageTooLong);
  std::vector<uint8_t> msg = alloc_byte_buffer(kNoiseHandshakeBufLen);
  // psk is mixed in before e, and only in the first message.
  if (s->step == 0 && !s->mix_key_and_hash(s->psk)) return std::unexpected(NoiseError::Backend);
  // e (with a PSK in the pattern, e also keys the cipher)
  if (!s->generate_ephemeral()) return std::unexpected(NoiseError::Backend);
  msg.insert(msg.end(), s->e_pub.begin(), s->e_pub.end());
  // The PSK pattern feeds e into the key as well as into h.
  if (!s->mix_hash(s->e_pub) || !s->mix_key(s->e_pub)) return std::unexpected(NoiseError::Backend);
  // At the responder's turn it already holds the initiator's e in re, so ee can be computed.
  if (s->step == 1) {  // ee
    Key shared{};
    if (!dh(s->e_priv, s->re, shared)) return std::unexpected(NoiseError::Dh);
    bool ok = s->mix_key(shared);
    OPENSSL_cleanse(shared.data(), shared.size());
    if (!ok) return std::unexpected(NoiseError::Backend);
  }
  // At step 0 the payload key derives from the PSK and e; at step 1 it also covers ee.
  if (auto r = s->encrypt_and_hash(payload, msg); !r) return std::unexpected(r.error());
  ++s->step;
  return msg;
}

// Mirrors the writer: the responder reads at step 0 and the initiator at step 1.
std::expected<std::vector<uint8_t>, NoiseError> noise_read_handshake_payload(NoiseHandshake& hs,
                                                                             std::span<const uint8_t> msg) {
  auto* s = hs.s_.get();
  if (!s) return std::unexpected(NoiseError::InvalidState);
  const bool their_turn =
      (s->step == 0 && s->role == NoiseRole::Responder) || (s->step == 1 && s->role == NoiseRole::Initiator);
  if (!their_turn) return std::unexpected(NoiseError::InvalidState);
  // Rejects messages too short to hold an ephemeral key and a tag, or too long for the limits.
  if (msg.size() >= kNoiseMaxMessageLen) return std::unexpected(NoiseError::MessageTooLong);
  if (msg.size() < kDhLen + kNoiseTagLen) return std::unexpected(NoiseError::MessageTooShort);
  // The payload lands in a buffer of the handshake size.
  if (msg.size() - kDhLen - kNoiseTagLen > kNoiseHandshakeBufLen) return std::unexpected(NoiseError::MessageTooLong);
  // Work on a copy so that a message that fails leaves the state as it was
  // (the peer repeats message 1 until it gets an answer).
  NoiseHandshake::State trial = *s;
  // Mixes the PSK first, exactly as the writer did.
  if (trial.step == 0 && !trial.mix_key_and_hash(trial.psk)) return std::unexpected(NoiseError::Backend);
  // The first 32 bytes are the peer's ephemeral key.
  std::copy(msg.begin(), msg.begin() + kDhLen, trial.re.begin());
  if (!trial.mix_hash(trial.re) || !trial.mix_key(trial.re)) return std::unexpected(NoiseError::Backend);
  if (trial.step == 1) {  // ee
    Key shared{};
    if (!dh(trial.e_priv, trial.re, shared)) return std::unexpected(NoiseError::Dh);
    bool ok = trial.mix_key(shared);
    OPENSSL_cleanse(shared.data(), shared.size());
    if (!ok) return std::unexpected(NoiseError::Backend);
  }
  // The rest of the message is the encrypted payload with its tag.
  auto pt = trial.decrypt_and_hash(msg.subspan(kDhLen));
  if (!pt) return std::unexpected(pt.error());
  // Only a fully verified message is committed back to the live state.
  ++trial.step;
  *s = trial;
  return pt;
}

std::expected<std::vector<uint8_t>, NoiseError> noise_write_handshake(NoiseHandshake& hs) {
  return noise_write_handshake_payload(hs, {});
}

std::expected<void, NoiseError> noise_read_handshake(NoiseHandshake& hs, std::span<const uint8_t> msg) {
  auto r = noise_read_handshake_payload(hs, msg);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Splits HKDF(ck, empty) into two keys and consumes the handshake, so hs cannot be used again. h
// is kept as the channel's handshake hash.
std::expected<NoiseChannel, NoiseError> noise_into_transport(NoiseHandshake&& hs) {
  auto* s = hs.s_.get();
  if (!s || s->step != 2) return std::unexpected(NoiseError::InvalidState);
  Key k1, k2;
  if (!hkdf(s->ck, {}, 2, k1, k2, nullptr)) return std::unexpected(NoiseError::Backend);
  NoiseChannel ch;
  // k1 carries initiator → responder, k2 the other way.
  if (s->role == NoiseRole::Initiator) {
    ch.send_key_ = k1;
    ch.recv_key_ = k2;
  } else {
    ch.send_key_ = k2;
    ch.recv_key_ = k1;
  }
  ch.hash_ = s->h;
  ch.has_keys_ = true;
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
  hs.s_.reset();
  return ch;
}

// ---------------------------------------------------------------- transport

NoiseChannel::NoiseChannel() = default;

// Copies keys and counters, then wipes the source's keys and clears its has_keys_, so the
// moved-from channel refuses to encrypt or decrypt. The atomic nonce needs an explicit load.
NoiseChannel::NoiseChannel(NoiseChannel&& o) noexcept
    : has_keys_(o.has_keys_),
      send_key_(o.send_key_),
      recv_key_(o.recv_key_),
      hash_(o.hash_),
      send_nonce_(o.send_nonce_.load()),
      replay_(std::move(o.replay_)) {
  o.has_keys_ = false;
  OPENSSL_cleanse(o.send_key_.data(), 32);
  OPENSSL_cleanse(o.recv_key_.data(), 32);
}

// Same transfer as the move constructor; self-assignment returns early so the keys are not wiped.
NoiseChannel& NoiseChannel::operator=(NoiseChannel&& o) noexcept {
  if (this == &o) return *this;
  has_keys_ = o.has_keys_;
  send_key_ = o.send_key_;
  recv_key_ = o.recv_key_;
  hash_ = o.hash_;
  send_nonce_.store(o.send_nonce_.load());
  replay_ = std::move(o.replay_);
  o.has_keys_ = false;
  OPENSSL_cleanse(o.send_key_.data(), 32);
  OPENSSL_cleanse(o.recv_key_.data(), 32);
  return *this;
}

NoiseChannel::~NoiseChannel() {
  OPENSSL_cleanse(send_key_.data(), send_key_.size());
  OPENSSL_cleanse(recv_key_.data(), recv_key_.size());
}

// Returns the value taken: with the counter at 5 it stores 6 and returns 5. compare_exchange_weak
// reloads cur on failure, so racing threads each get distinct nonces.
std::expected<uint64_t, NoiseError> NoiseChannel::take_send_nonce() {
  // Compare-and-swap rather than fetch_add so the counter stops at the
  // reserved value instead of wrapping round to nonces already used.
  uint64_t cur = send_nonce_.load(std::memory_order_relaxed);
  do {
    if (cur == kNoiseReservedNonce) return std::unexpected(NoiseError::NonceExhausted);
  } while (!send_nonce_.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed));
  return cur;
}

// Encrypts with a nonce chosen by the caller; no nonce is reserved and no replay state is touched.
std::expected<std::vector<uint8_t>, NoiseError> NoiseChannel::encrypt_with_nonce(
    uint64_t nonce, std::span<const uint8_t> plaintext) const {
  if (!has_keys_) return std::unexpected(NoiseError::InvalidState);
  if (nonce == kNoiseReservedNonce) return std::unexpected(NoiseError::NonceExhausted);
  std::vector<uint8_t> out(plaintext.size() + kNoiseTagLen);
  if (!aead_encrypt(send_key_, nonce, {}, plaintext, out.data())) return std::unexpected(NoiseError::Backend);
  return out;
}

// Decrypts with the given nonce without consulting or updating the replay window.
std::expected<std::vector<uint8_t>, NoiseError> NoiseChannel::decrypt_with_nonce(
    uint64_t nonce, std::span<const uint8_t> ciphertext) const {
  if (!has_keys_) return std::unexpected(NoiseError::InvalidState);
  if (nonce == kNoiseReservedNonce) return std::unexpected(NoiseError::NonceExhausted);
  if (ciphertext.size() < kNoiseTagLen) return std::unexpected(NoiseError::Decrypt);
  std::vector<uint8_t> out(ciphertext.size() - kNoiseTagLen);
  if (!aead_decrypt(recv_key_, nonce, {}, ciphertext, out.data())) return std::unexpected(NoiseError::Decrypt);
  return out;
}

// Counts at least one chunk, so an empty payload still costs one chunk's overhead plus the header.
size_t sealed_size(size_t payload_len) {
  size_t n = std::max<size_t>(1, (payload_len + kSealChunkLen - 1) / kSealChunkLen);
  return payload_len + kSealChunkOverhead * n + kSealHeaderLen;
}

// Layout: a 16-bit big-endian chunk count, then for each chunk a 64-bit nonce, a 32-bit length and
// ciphertext plus tag. Chunks are kSealChunkLen bytes except the last, and an empty payload still
// gives one chunk that is only a tag.
std::expected<std::vector<uint8_t>, std::string> seal_chunked(NoiseChannel& ch, std::span<const uint8_t> payload) {
  const size_t n = std::max<size_t>(1, (payload.size() + kSealChunkLen - 1) / kSealChunkLen);
  // The count has to fit the 16-bit field.
  if (n > 0xFFFF) return std::unexpected(std::string("payload too large to seal"));
  if (!ch.has_keys()) return std::unexpected(noise_error_text(NoiseError::InvalidState));
  std::vector<uint8_t> out = alloc_byte_buffer(sealed_size(payload.size()));
  base::append_be(out, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    const size_t off = i * kSealChunkLen;
    const size_t len = std::min(kSealChunkLen, payload.size() - off);
    // One nonce per chunk, taken in order, so nonces rise within a packet even when other threads
    // seal at the same time.
    auto nonce = ch.take_send_nonce();
    if (!nonce) return std::unexpected(noise_error_text(nonce.error()));
    base::append_be(out, static_cast<uint64_t>(*nonce));
    base::append_be(out, static_cast<uint32_t>(len + kNoiseTagLen));
    const size_t at = out.size();
    out.resize(at + len + kNoiseTagLen);
    // Straight into the packet buffer: no copy of the chunk.
    if (!aead_encrypt(ch.send_key_, *nonce, {}, payload.subspan(off, len), out.data() + at))
      return std::unexpected(noise_error_text(NoiseError::Backend));
  }
  return out;
}

// Works in three passes: it parses every chunk header, checks nonces against the replay window
// under the mutex, then decrypts everything and marks nonces only if all chunks opened. A failed
// packet therefore leaves the replay window unchanged.
std::expected<std::vector<uint8_t>, OpenError> open_sealed(NoiseChannel& ch, std::span<const uint8_t> packet) {
  if (!ch.has_keys_) return std::unexpected(OpenError::Decrypt);
  if (packet.size() < 2) return std::unexpected(OpenError::Malformed);
  const size_t n = base::load_be<uint16_t>(packet.data());
  size_t pos = 2;
  struct Chunk {
    uint64_t nonce;
    size_t at, len;
  };
  std::vector<Chunk> chunks;
  chunks.reserve(n);
  size_t plain_total = 0;
  for (size_t i = 0; i < n; ++i) {
    // Each chunk needs 12 header bytes: an 8-byte nonce and a 4-byte length.
    if (packet.size() - pos < 12) return std::unexpected(OpenError::Malformed);
    const uint64_t nonce = base::load_be<uint64_t>(packet.data() + pos);
    const size_t len = base::load_be<uint32_t>(packet.data() + pos + 8);
    pos += 12;
    // A length must cover at least the tag, stay below 65536 and fit in the bytes that remain.
    if (len < kNoiseTagLen || len >= 65536 || len > packet.size() - pos) return std::unexpected(OpenError::Malformed);
    if (nonce == kNoiseReservedNonce) return std::unexpected(OpenError::Decrypt);
    chunks.push_back({nonce, pos, len});
    plain_total += len - kNoiseTagLen;
    pos += len;
  }
  // Nonces: rising within the packet, not seen before, not older than the window.
  std::lock_guard lk(ch.replay_mu_);
  // The lock is held through decryption and marking, so two threads cannot both accept the same
  // nonce.
  for (size_t i = 0; i < chunks.size(); ++i) {
    const uint64_t nn = chunks[i].nonce;
    if (!ch.replay_.fresh(nn)) return std::unexpected(OpenError::Replay);
    // A sender takes the nonces of one packet in order, so they rise strictly;
    // anything else is a repeated or shuffled chunk.
    if (i > 0 && nn <= chunks[i - 1].nonce) return std::unexpected(OpenError::Replay);
  }
  std::vector<uint8_t> msg;
  msg.resize(plain_total);
  size_t w = 0;
  for (const auto& c : chunks) {
    if (!aead_decrypt(ch.recv_key_, c.nonce, {}, packet.subspan(c.at, c.len), msg.data() + w))
      return std::unexpected(OpenError::Decrypt);
    w += c.len - kNoiseTagLen;
  }
  // Only a packet that opened as a whole marks its nonces as seen.
  for (const auto& c : chunks) ch.replay_.mark(c.nonce);
  return msg;
}

}  // namespace drovane::transport
