#pragma once
// Scriptable permissions for tests; the probe socket records instead of sending.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "drovane/platform/permissions.h"

namespace drovane::platform::fake {

struct SentDatagram {
  std::uint32_t address;
  std::uint16_t port;
  std::string payload;
};

class FakePermissions final : public Permissions {
 public:
  // Script.
  bool screen_preflight = true;
  bool screen_request_answer = true;
  bool trusted = true;
  std::expected<std::vector<InterfaceAddress>, int> interfaces = std::vector<InterfaceAddress>{};
  std::optional<std::string> socket_error;   // bind_probe_socket fails with this text
  std::map<std::uint32_t, int> send_errors;  // per address OS error

  // Record.
  int screen_requests = 0;
  std::vector<bool> trust_prompts;  // the prompt argument of each check
  std::vector<std::string> opened_urls;
  std::shared_ptr<std::vector<SentDatagram>> sent = std::make_shared<std::vector<SentDatagram>>();

  bool preflight_screen_capture_access() override;
  bool request_screen_capture_access() override;
  bool is_process_trusted(bool prompt) override;
  void open_settings_url(const std::string& url) override;
  std::expected<std::vector<InterfaceAddress>, int> list_interfaces() override;
  std::expected<std::unique_ptr<ProbeSocket>, std::string> bind_probe_socket() override;
};

}  // namespace drovane::platform::fake
