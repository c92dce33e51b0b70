/*
 * Answers from the public script fields and appends each call to the record fields; a probe socket
 * it binds shares the sent list with it, so datagrams show up on the fake.
 */
#include "drovane/platform/fake/permissions.h"

namespace drovane::platform::fake {

namespace {
class RecordingProbeSocket final : public ProbeSocket {
 public:
  // The error map is copied at bind time, so later edits to send_errors do not reach sockets
  // already bound, while the sent list is shared.
  RecordingProbeSocket(std::shared_ptr<std::vector<SentDatagram>> sent, std::map<std::uint32_t, int> errors)
      : sent_(std::move(sent)), errors_(std::move(errors)) {}
  int send_to(std::uint32_t address, std::uint16_t port, const std::string& payload) override {
    // The datagram is recorded even when a scripted error is returned for its address.
    sent_->push_back({address, port, payload});
    auto it = errors_.find(address);
    return it == errors_.end() ? 0 : it->second;
  }

 private:
  std::shared_ptr<std::vector<SentDatagram>> sent_;
  std::map<std::uint32_t, int> errors_;
};
}  // namespace

bool FakePermissions::preflight_screen_capture_access() { return screen_preflight; }

bool FakePermissions::request_screen_capture_access() {
  ++screen_requests;
  return screen_request_answer;
}

bool FakePermissions::is_process_trusted(bool prompt) {
  trust_prompts.push_back(prompt);
  return trusted;
}

void FakePermissions::open_settings_url(const std::string& url) { opened_urls.push_back(url); }

std::expected<std::vector<InterfaceAddress>, int> FakePermissions::list_interfaces() { return interfaces; }

std::expected<std::unique_ptr<ProbeSocket>, std::string> FakePermissions::bind_probe_socket() {
  if (socket_error) return std::unexpected(*socket_error);
  return std::make_unique<RecordingProbeSocket>(sent, send_errors);
}

}  // namespace drovane::platform::fake
