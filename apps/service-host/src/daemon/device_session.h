#pragma once
#include <expected>
#include <optional>
#include <string>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12

#include <boost/asio/awaitable.hpp>

#include "daemon/daemon_config.h"
#include "daemon/daemon_lines.h"
#include "drovane/core/errors_fwd.h"

namespace drovane::service {

struct DeviceSessionArgs {
  std::string gate;  // the gate in use; also handed to launched apps
  std::string url;   // wss://{gate}:9443
  std::string login_id, password, alias, device_id;
  // Network facts the gate can use for Wake-on-LAN routing; this daemon
  // gathers none and sends them as null.
  std::optional<std::string> mac, local_ip, subnet_key;
};

// One websocket connection during which this computer is registered as an
// unattended device: registration, heartbeats, websocket pings and the
// silence rule, Wake-on-LAN and target-app launches. Success when the
// connection ended or a send failed (also one that could not go out before
// the gate had been silent for the limit), or after a stop request (the
// device is unregistered first); an error for a refused registration or a
// silent gate. Lines the gate can repeat at will are bounded by `lines`.
boost::asio::awaitable<std::expected<void, core::CoreError>> run_device_session(DeviceSessionArgs args,
                                                                                const DaemonConfig& config,
                                                                                DaemonLines& lines);

}  // namespace drovane::service
