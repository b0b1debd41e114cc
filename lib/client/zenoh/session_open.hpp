#pragma once

// Opening sessions: one from a configuration, the process's shared session, and the session of
// one device connection in the role its caller asks for.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "client/error.hpp"
#include "zenoh/config.hpp"
#include "zenoh/session.hpp"

namespace ovix::client::zenoh {

using SessionHandle = std::shared_ptr<::ovix::zenoh::Session>;

inline constexpr std::chrono::seconds kSessionOpenTimeout{3};

enum class ZenohSessionRole : std::uint8_t { Auto = 0, Router = 1, ClientAttach = 2 };

struct ZenohSessionRequest {
  std::optional<std::string> connect_endpoint;
  std::string listen_endpoint;
  std::vector<std::string> router_connect_endpoints;
  std::string device_key_id;
  ZenohSessionRole role = ZenohSessionRole::Auto;
  bool listen_enabled = true;
};

struct ZenohSessionSetup {
  SessionHandle session;
  /// True when the session attached to another process or is a peer; false when this process
  /// is the router that serves the device.
  bool client_attach = false;
};

/// Opens one session under kSessionOpenTimeout.
Result<SessionHandle, ClientError> open_zenoh_session(const ::ovix::zenoh::Config& config);

/// The process's one shared session, opened with the base configuration on first use; a failed
/// open leaves none, so the next call tries again. Blocks the caller while it opens.
Result<SessionHandle, ClientError> get_shared_zenoh_session();

/// The same for a task of a runtime: when the session is not open yet, the open (or the wait
/// for another caller's open) runs on a thread of its own while the task waits, so no runtime
/// worker is held for the open's time-out.
asio::awaitable<Result<SessionHandle, ClientError>> async_get_shared_zenoh_session();

/// The shared session when it is open, else nullptr; never opens one.
SessionHandle shared_zenoh_session_if_open();

/// The session of one device connection (attach to a process that serves the device, serve it
/// as router, or be a peer), falling back when scouting or listening fails. Each open runs on
/// a thread of its own while the task waits, so no runtime worker is held for an open.
asio::awaitable<Result<ZenohSessionSetup, ClientError>> async_setup_device_zenoh_session(
    ZenohSessionRequest request);
/// The same, blocking the caller.
Result<ZenohSessionSetup, ClientError> setup_device_zenoh_session(
    const ZenohSessionRequest& request);

}  // namespace ovix::client::zenoh
