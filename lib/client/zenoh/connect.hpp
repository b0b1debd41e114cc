#pragma once

// Connecting a device through a session instead of the device protocol: a device another
// process shares (through the shared session), or a device that speaks the session protocol
// itself at an endpoint on port 7447. The work runs on a thread of its own under a budget.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/zenoh/session_open.hpp"

namespace ovix::client {
class ClientManager;
class DeviceRegistry;
}  // namespace ovix::client

namespace ovix::client::zenoh {

inline constexpr std::string_view kConnectLogTarget = "ovix_client::manager";
inline constexpr std::chrono::seconds kConnectBudget{15};
inline constexpr std::chrono::seconds kConnectGrace{3};
inline constexpr std::string_view kProtoEnv = "OVIX_ZENOH_PROTO";

/// Whether an endpoint names port 7447: "udp/" dropped first, then no '/' may remain, and the
/// text after the last ':' is a decimal 16-bit number (one leading '+' allowed) equal to 7447.
bool is_default_zenoh_port(std::string_view endpoint);

/// The session endpoints of a connect: none given → absent; a default-port endpoint → one
/// endpoint in the protocol `proto` ("udp" gives "udp/<host>:7447", any other P "P/<endpoint>");
/// any other endpoint → an empty list.
std::optional<std::vector<std::string>> connect_endpoints(
    const std::optional<std::string>& endpoint, std::string_view proto);

struct ZenohConnectRequest {
  std::string alias;
  std::string device_id;
  std::optional<std::string> endpoint;
  bool listen = false;
  std::optional<std::string> attach_endpoint;
  ZenohSessionRole role = ZenohSessionRole::Router;
  std::optional<std::chrono::milliseconds> timeout;
};

/// Connects and registers the device under `request.alias` in `registry`. With a time-out the
/// caller waits at most that plus 3 s, else 33 s; a thread that does not answer by then is
/// abandoned ("Zenoh connect did not return before its deadline; abandoning the wedged thread").
Result<std::shared_ptr<ClientManager>, ClientError> connect_zenoh_endpoint(
    DeviceRegistry& registry, const ZenohConnectRequest& request);

/// A device another process shares, through the shared session.
Result<std::shared_ptr<ClientManager>, ClientError> connect_zenoh(
    DeviceRegistry& registry, const std::string& alias, const std::string& device_id,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace ovix::client::zenoh
