#pragma once
// Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s for the native road: the two-message
// handshake, the transport keys that come out of it, and the sealed packet in
// which every session message travels on the KCP stream.
//
// The handshake state machine is our own; the primitives come from OpenSSL's
// libcrypto (X25519, ChaCha20-Poly1305, BLAKE2s-256, HMAC).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovane/transport/replay_window.h"

namespace drovane::transport {

inline constexpr std::string_view kNoiseProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kNoiseKeyLen = 32;
inline constexpr size_t kNoiseTagLen = 16;
// Room for one handshake message written or read (both carry empty payloads).
inline constexpr size_t kNoiseHandshakeBufLen = 1024;
// Handshake messages of this size or more are refused outright.
inline constexpr size_t kNoiseMaxMessageLen = 65536;

// Sealed packet layout: u16 chunk count, then per chunk u64 nonce, u32 length,
// ciphertext (plaintext + 16-byte tag). All integers big-endian.
inline constexpr size_t kSealChunkLen = 60000;
inline constexpr size_t kSealChunkOverhead = 8 + 4 + kNoiseTagLen;  // 28
inline constexpr size_t kSealHeaderLen = 2;
// Nonce value that is never used (reserved by the Noise framework).
inline constexpr uint64_t kNoiseReservedNonce = UINT64_MAX;

// Errors of the handshake and the transport, with their descriptions.
enum class NoiseError {
  BadPattern,       // the protocol name could not be taken
  InvalidState,     // operation out of turn (wrong side, finished, not finished, no keys)
  MessageTooLong,   // handshake message of 65536 bytes or more, or over the buffer
  MessageTooShort,  // handshake message shorter than its tokens need
  Decrypt,          // authentication tag did not verify
  Dh,               // X25519 failed (for instance a low-order peer key)
  NonceExhausted,   // the next nonce would be the reserved 2^64-1
  Backend,          // libcrypto refused an operation
};

// The description shown as the text of a crypto error.
std::string noise_error_text(NoiseError e);

enum class NoiseRole { Initiator, Responder };

// Extra knobs used by the known-answer tests; the road itself uses an empty
// prologue and fresh random ephemeral keys.
struct NoiseHandshakeOptions {
  std::vector<uint8_t> prologue;
  std::optional<std::array<uint8_t, 32>> fixed_ephemeral;  // X25519 private key
};

class NoiseChannel;

// Handshake state for one side. Move-only; secrets are wiped on destruction.
class NoiseHandshake {
 public:
  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;
  ~NoiseHandshake();

  NoiseRole role() const;
  // Both messages have been written or read.
  bool is_finished() const;
  // The handshake hash h (channel binding); meaningful once finished.
  std::array<uint8_t, 32> handshake_hash() const;

  struct State;  // defined in the implementation

 private:
  explicit NoiseHandshake(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  friend std::expected<NoiseHandshake, NoiseError> build_noise_handshake(NoiseRole, std::span<const uint8_t, 32>,
                                                                         const NoiseHandshakeOptions&);
  friend std::expected<std::vector<uint8_t>, NoiseError> noise_write_handshake_payload(NoiseHandshake&,
                                                                                       std::span<const uint8_t>);
  friend std::expected<std::vector<uint8_t>, NoiseError> noise_read_handshake_payload(NoiseHandshake&,
                                                                                      std::span<const uint8_t>);
  friend std::expected<NoiseChannel, NoiseError> noise_into_transport(NoiseHandshake&&);
};

// A handshake state for the protocol above with the PSK in slot 0.
std::expected<NoiseHandshake, NoiseError> build_noise_handshake(NoiseRole role, std::span<const uint8_t, 32> psk,
                                                                const NoiseHandshakeOptions& opts);
std::expected<NoiseHandshake, NoiseError> build_noise_initiator(std::span<const uint8_t, 32> psk);
std::expected<NoiseHandshake, NoiseError> build_noise_responder(std::span<const uint8_t, 32> psk);

// Writes the next handshake message with an empty payload and gives its bytes.
std::expected<std::vector<uint8_t>, NoiseError> noise_write_handshake(NoiseHandshake& hs);
// Reads a received handshake message; the payload is discarded.
std::expected<void, NoiseError> noise_read_handshake(NoiseHandshake& hs, std::span<const uint8_t> msg);
// The same with payloads (known-answer tests).
std::expected<std::vector<uint8_t>, NoiseError> noise_write_handshake_payload(NoiseHandshake& hs,
                                                                              std::span<const uint8_t> payload);
std::expected<std::vector<uint8_t>, NoiseError> noise_read_handshake_payload(NoiseHandshake& hs,
                                                                             std::span<const uint8_t> msg);

// Turns a finished handshake into the transport state; send counter at 0.
std::expected<NoiseChannel, NoiseError> noise_into_transport(NoiseHandshake&& hs);

// Why a sealed packet was not opened. Every kind means: drop the packet.
enum class OpenError { Malformed, Decrypt, Replay };
std::string_view open_error_text(OpenError e);

// Transport state of one session. Shared by every sender (sealing only reads
// the keys and advances the atomic send counter) and the receive loop.
// Move it into its shared home before any thread uses it.
class NoiseChannel {
 public:
  // Size of the sliding window of accepted receive nonces (see ReplayWindow).
  static constexpr uint64_t kReplayWindow = ReplayWindow::kSize;

  NoiseChannel();  // no keys: sealing and opening refuse
  NoiseChannel(NoiseChannel&& o) noexcept;
  NoiseChannel& operator=(NoiseChannel&& o) noexcept;
  NoiseChannel(const NoiseChannel&) = delete;
  NoiseChannel& operator=(const NoiseChannel&) = delete;
  ~NoiseChannel();

  bool has_keys() const { return has_keys_; }
  std::array<uint8_t, 32> handshake_hash() const { return hash_; }

  // Takes the next send nonce (atomic, never the reserved value).
  std::expected<uint64_t, NoiseError> take_send_nonce();
  // Current value of the send counter (next nonce to be taken).
  uint64_t send_counter() const { return send_nonce_.load(std::memory_order_relaxed); }

  // Raw transport encryption with an explicit nonce (empty associated data).
  std::expected<std::vector<uint8_t>, NoiseError> encrypt_with_nonce(uint64_t nonce,
                                                                     std::span<const uint8_t> plaintext) const;
  std::expected<std::vector<uint8_t>, NoiseError> decrypt_with_nonce(uint64_t nonce,
                                                                     std::span<const uint8_t> ciphertext) const;

 private:
  friend struct NoiseChannelTestAccess;
  friend std::expected<NoiseChannel, NoiseError> noise_into_transport(NoiseHandshake&&);
  friend std::expected<std::vector<uint8_t>, OpenError> open_sealed(NoiseChannel&, std::span<const uint8_t>);
  friend std::expected<std::vector<uint8_t>, std::string> seal_chunked(NoiseChannel&, std::span<const uint8_t>);

  bool has_keys_ = false;
  std::array<uint8_t, 32> send_key_{};
  std::array<uint8_t, 32> recv_key_{};
  std::array<uint8_t, 32> hash_{};
  std::atomic<uint64_t> send_nonce_{0};

  // The receive nonces accepted so far; the receive loop and any other
  // opener take the lock.
  std::mutex replay_mu_;
  ReplayWindow replay_;
};

// Seals a payload as the sealed packet above. Any refusal (no keys, reserved
// nonce, libcrypto failure) gives the error text and no partial packet.
std::expected<std::vector<uint8_t>, std::string> seal_chunked(NoiseChannel& ch, std::span<const uint8_t> payload);

// Exact sealed size of a payload: len + 28 n + 2.
size_t sealed_size(size_t payload_len);

// Opens a sealed packet: chunk structure, tags under the receive key, and the
// replay window on every chunk nonce. Bytes after the last chunk are ignored.
// A refused packet leaves the replay window untouched.
std::expected<std::vector<uint8_t>, OpenError> open_sealed(NoiseChannel& ch, std::span<const uint8_t> packet);

// An empty byte buffer with room for `len` bytes.
std::vector<uint8_t> alloc_byte_buffer(size_t len);

}  // namespace drovane::transport
