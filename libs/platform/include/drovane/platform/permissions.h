#pragma once
// Privacy permissions the target app needs (screen capture, accessibility),
// the system settings opener, and what the Local Network probe needs: the
// interface list and a socket that sends one probe datagram.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drovane::platform {

// One interface address (IPv4 values in host byte order).
struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;  // IFF_* bits
  bool ipv4 = false;
  std::optional<std::uint32_t> address;
  std::optional<std::uint32_t> netmask;
};

class ProbeSocket {
 public:
  virtual ~ProbeSocket() = default;
  // Sends `payload` to address:port. 0 on success, else the OS error number.
  virtual int send_to(std::uint32_t address, std::uint16_t port, const std::string& payload) = 0;
};

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual bool preflight_screen_capture_access() = 0;
  // May show the system prompt; answers whether access is granted.
  virtual bool request_screen_capture_access() = 0;
  // Whether injected input takes effect; with `prompt` the system may ask.
  virtual bool is_process_trusted(bool prompt) = 0;
  // Opens a system-settings URL; failures are ignored.
  virtual void open_settings_url(const std::string& url) = 0;
  // All interface addresses; the OS error number on failure.
  virtual std::expected<std::vector<InterfaceAddress>, int> list_interfaces() = 0;
  // A UDP socket bound to 0.0.0.0:0; the error text on failure.
  virtual std::expected<std::unique_ptr<ProbeSocket>, std::string> bind_probe_socket() = 0;
};

}  // namespace drovane::platform
