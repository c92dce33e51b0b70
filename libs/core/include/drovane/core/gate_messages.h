/*
 * Defines the two closed sets of messages exchanged with a gate: ClientMsg for what the program
 * sends and ServerMsg for what it receives, each a std::variant with one struct per message type.
 * Shared records (candidates, ICE servers, device and gamepad-layout entries) sit inside several
 * messages and compare member by member. Outgoing messages become exact JSON text through
 * serialize_client_msg, and the variant index picks the "type" tag, so moving an alternative
 * changes the tag it is sent under. Incoming frame text goes through deserialize_server_msg, which
 * gives either a ServerMsg or a MessageParseError; callers then branch on the alternative with
 * get_if.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// The vocabulary spoken with a gate: one JSON object per websocket text frame,
// tagged by "type". ClientMsg goes out (written byte-exactly by our own writer),
// ServerMsg comes in (read by a strict reader that refuses duplicates, values
// out of range and nulls where no null belongs).
namespace drovane::core {

// ---- records carried inside messages ----

struct Candidates {
  std::string public_addr;  // as the gate's STUN service saw it
  std::string local_addr;   // on the local network
  bool operator==(const Candidates&) const = default;
};

// LoginOk holds these as an optional, so a login answer may come without any ICE servers at all.
struct IceServers {
  std::string stun;
  std::string turn;
  std::string turn_user;
  std::string turn_pass;
  bool operator==(const IceServers&) const = default;
};

// One device of a DeviceListResult; the defaulted operator== compares every field, optionals
// included, so two entries that differ only in lock state or forwarding port are unequal.
struct DeviceEntry {
  std::string device_id;
  std::string alias;
  bool busy = false;
  bool online = false;
  bool relay_wol_capable = false;
  bool router_wol_capable = false;
  std::optional<std::string> ddns_host;
  std::uint16_t wol_forward_port = 9;
  std::optional<std::string> server_domain;
  bool locked = false;
  bool operator==(const DeviceEntry&) const = default;
};

struct GamepadLayoutEntry {
  std::string layout_id;
  std::string name;
  std::string body;
  bool official = false;
  std::int64_t updated_at = 0;
  bool operator==(const GamepadLayoutEntry&) const = default;
};

// ---- program to gate ----

struct ClientMsg {
  struct DiscoverGate {
    std::vector<std::string> exclude;
  };
  struct LookupKeyGate {
    std::string key;
  };
  struct Login {
    std::string login_id, password, device_token;
  };
  struct VerifyOtp {
    std::string login_id, password, code;
    bool trust_device = false;
    std::string kind, device_name, device_id;
  };
  struct ConsoleSessionNew {
    std::string device_id;
  };
  struct ConsoleResume {
    std::string session_token;
  };
  struct ConsoleLogout {
    std::string session_token;
  };
  struct Issue {
    std::int64_t user_id = 0;
  };
  struct IssueSlot {
    std::int64_t user_id = 0;
    std::uint8_t slot_no = 0;
    bool webrtc = false;
  };
  struct CancelIssued {
    std::string key;
  };
  struct Join {
    std::string key;
    Candidates candidates;
  };
  struct HostCandidates {
    Candidates candidates;
  };
  struct Resume {
    std::string key, token;
    bool host = false;
    Candidates candidates;
  };
  struct DeviceRegister {
    std::string login_id, password, alias, device_id;
    std::optional<std::string> mac, local_ip, subnet_key;
  };
  // Carries nothing but its tag, so on the wire it is an object whose only field is "type";
  // DeviceUnregister and GamepadList work the same way.
  struct DeviceHeartbeat {};
  struct SessionKeepalive {
    std::string key, path;
    bool relayed = false;
  };
  struct SessionHeartbeat {
    std::string key;
  };
  struct DeviceSessionEnded {
    std::string key;
  };
  struct DeviceUnregister {};
  struct DeviceList {
    std::string login_id, password;
  };
  struct RemoveDevice {
    std::string login_id, password, device_id;
  };
  struct RenameDevice {
    std::string login_id, password, device_id, alias;
  };
  struct ConnectDevice {
    std::string device_id, key;
    std::uint8_t slot_no = 0;
    bool webrtc = false;
  };
  struct TargetReady {
    std::string key;
  };
  struct WakeDevice {
    std::string login_id, password, device_id, method;
    std::optional<std::string> ddns_host;
    std::optional<std::uint16_t> forward_port;
  };
  struct WebRtcJoin {
    std::string key;
  };
  struct WebRtcOffer {
    std::string key, sdp;
  };
  struct WebRtcAnswer {
    std::string key, sdp;
  };
  struct WebRtcIce {
    std::string key, candidate;
  };
  struct WebRtcResume {
    std::string key, token;
  };
  struct GamepadList {};
  struct GamepadSave {
    std::string layout_id, name, body;
  };
  struct GamepadDelete {
    std::string layout_id;
  };

  // Declaration order is the wire order of the tags table (index = variant index).
  using Variant =
      std::variant<DiscoverGate, LookupKeyGate, Login, VerifyOtp, ConsoleSessionNew, ConsoleResume, ConsoleLogout,
                   Issue, IssueSlot, CancelIssued, Join, HostCandidates, Resume, DeviceRegister, DeviceHeartbeat,
                   SessionKeepalive, SessionHeartbeat, DeviceSessionEnded, DeviceUnregister, DeviceList, RemoveDevice,
                   RenameDevice, ConnectDevice, TargetReady, WakeDevice, WebRtcJoin, WebRtcOffer, WebRtcAnswer,
                   WebRtcIce, WebRtcResume, GamepadList, GamepadSave, GamepadDelete>;
  // Always holds exactly one message. The constructor template is the only user-declared
  // constructor, so a ClientMsg has no default constructor and is always built from one of the
  // alternatives.
  Variant value;

  // Implicit so that any alternative, such as ClientMsg::Join{key, candidates}, can be passed
  // straight to send_client_msg; the second condition sends a ClientMsg argument to the copy and
  // move constructors rather than to this template.
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, ClientMsg>)ClientMsg(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  // The "type" value of the held alternative.
  std::string_view tag() const;
};

// The exact bytes sent for one message (no white space, fixed field order).
std::string serialize_client_msg(const ClientMsg& msg);

// A JSON string literal (quotes included) by the gate writer's escaping rules.
void append_json_string(std::string& out, std::string_view text);

// ---- gate to program ----

struct ServerMsg {
  struct GateAssigned {
    std::string server_domain;
  };
  struct GateUnavailable {
    std::string reason;
  };
  struct KeyGate {
    std::string server;
  };
  struct KeyGateNotFound {};
  // seat_count and the slot numbers are single bytes; the strict reader refuses a value beyond a
  // field's type, such as a seat_count of 256, rather than wrapping it to 0.
  struct LoginOk {
    std::int64_t user_id = 0;
    std::string display_name;
    std::uint8_t seat_count = 0;
    std::vector<std::uint8_t> in_use_slots;
    std::optional<IceServers> ice;
    std::optional<std::string> device_token;
    std::vector<std::string> features;
  };
  struct ConsoleSession {
    std::string session_token;
  };
  struct LoginOtpRequired {
    std::string email_masked;
  };
  struct LoginFailed {
    std::string reason;
    bool locked = false;
  };
  struct Issued {
    std::string key;
  };
  struct Rejected {
    std::string reason;
  };
  struct Peer {
    // psk arrives here as text, while PeerInfo in gate_requests.h carries it as a SessionPsk;
    // resume is later kept unchanged as EstablishedPath::resume.
    Candidates candidates;
    std::string psk;
    std::string resume;
  };
  struct PeerResuming {
    std::string key;
  };
  struct Error {
    std::string reason;
  };
  struct DeviceRegistered {
    std::int64_t user_id = 0;
  };
  // Fields are declared count then limit, while CoreError::device_limit takes limit first, so
  // copying them across in declaration order would swap the two.
  struct DeviceLimitExceeded {
    std::uint32_t count = 0;
    std::uint32_t limit = 0;
  };
  struct DeviceListResult {
    std::vector<DeviceEntry> devices;
    std::optional<std::uint32_t> device_limit;
  };
  struct DeviceRemoved {
    bool ok = false;
    std::optional<std::string> reason;
  };
  struct DeviceRenamed {
    bool ok = false;
    std::optional<std::string> reason;
  };
  struct DeviceLaunch {
    std::string key;
    std::uint8_t slot_no = 0;
    bool webrtc = false;
  };
  struct DeviceReady {
    std::string key;
  };
  struct WolRequest {
    std::string target_mac, broadcast_addr;
  };
  struct WakeResult {
    std::string status, method;
    std::optional<std::string> via_alias;
  };
  struct WebRtcOffer {
    std::string sdp;
  };
  struct WebRtcAnswer {
    std::string sdp;
  };
  struct WebRtcIce {
    std::string candidate;
  };
  struct WebRtcResumeToken {
    std::string key, token;
  };
  struct WebRtcResumed {
    std::string key;
  };
  struct WebRtcResumeFailed {
    std::string key, reason;
  };
  struct GamepadLayouts {
    bool ok = false;
    std::vector<GamepadLayoutEntry> layouts;
  };
  struct GamepadSaved {
    bool ok = false;
    std::string layout_id;
    std::optional<std::string> reason;
  };
  struct GamepadDeleted {
    bool ok = false;
    std::string layout_id;
  };

  using Variant =
      std::variant<GateAssigned, GateUnavailable, KeyGate, KeyGateNotFound, LoginOk, ConsoleSession, LoginOtpRequired,
                   LoginFailed, Issued, Rejected, Peer, PeerResuming, Error, DeviceRegistered, DeviceLimitExceeded,
                   DeviceListResult, DeviceRemoved, DeviceRenamed, DeviceLaunch, DeviceReady, WolRequest, WakeResult,
                   WebRtcOffer, WebRtcAnswer, WebRtcIce, WebRtcResumeToken, WebRtcResumed, WebRtcResumeFailed,
                   GamepadLayouts, GamepadSaved, GamepadDeleted>;
  Variant value;

  // Implicit for the same reason as ClientMsg's, so the reader can return any alternative directly
  // as a ServerMsg; here too there is no default constructor.
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, ServerMsg>)ServerMsg(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  // Null when the message is of another type, so a caller checks for one expected answer with if
  // (auto* ok = msg.get_if<ServerMsg::LoginOk>()) and treats every other answer apart.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  std::string_view tag() const;
};

// Why a frame's text was refused; `position` is the byte offset in the text
// where the fault was found, and `text` already names it.
struct MessageParseError {
  std::string text;
  // Counted in bytes of the frame text, so in text with multi-byte UTF-8 it is not a character
  // index.
  std::size_t position = 0;
};

// Reads the text of one frame. No side effect; never touches a connection.
std::expected<ServerMsg, MessageParseError> deserialize_server_msg(std::string_view text);

}  // namespace drovane::core
