// Permissions on Linux/X11. There is no privacy database: screen capture is
// possible when the X display opens, injected input takes effect when the
// server offers XTEST, and there is no settings pane to open (the request is
// only logged). Linux has no Local Network permission either, so the probe
// socket sends nothing: every local address counts as reachable.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "drovane/base/log.h"
#include "drovane/platform/permissions.h"
#include "x11/system_parts.h"

namespace drovane::platform {

namespace {

bool display_opens() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

bool xtest_present() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int ev = 0, err = 0, major = 0, minor = 0;
  bool ok = XTestQueryExtension(d, &ev, &err, &major, &minor);
  XCloseDisplay(d);
  return ok;
}

class NoPermissionProbeSocket final : public ProbeSocket {
 public:
  int send_to(std::uint32_t, std::uint16_t, const std::string&) override { return 0; }
};

class LinuxPermissions final : public Permissions {
 public:
  bool preflight_screen_capture_access() override { return display_opens(); }
  bool request_screen_capture_access() override { return display_opens(); }
  bool is_process_trusted(bool) override { return xtest_present(); }

  void open_settings_url(const std::string& url) override {
    base::debug_log("perm", "설정 창 열기 요청(이 시스템에는 해당 설정 없음): " + url);
  }

  std::expected<std::vector<InterfaceAddress>, int> list_interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::unexpected(errno);
    std::vector<InterfaceAddress> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      InterfaceAddress ia;
      ia.name = a->ifa_name ? a->ifa_name : "";
      ia.flags = a->ifa_flags;
      ia.ipv4 = a->ifa_addr && a->ifa_addr->sa_family == AF_INET;
      if (ia.ipv4) {
        ia.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if (a->ifa_netmask && a->ifa_netmask->sa_family == AF_INET)
          ia.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      }
      out.push_back(std::move(ia));
    }
    freeifaddrs(list);
    return out;
  }

  std::expected<std::unique_ptr<ProbeSocket>, std::string> bind_probe_socket() override {
    return std::make_unique<NoPermissionProbeSocket>();
  }
};

}  // namespace

std::shared_ptr<Permissions> make_linux_permissions() { return std::make_shared<LinuxPermissions>(); }

}  // namespace drovane::platform
