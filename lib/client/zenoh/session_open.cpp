#include "client/zenoh/session_open.hpp"

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "base/log/log.hpp"
#include "client/blocking_work.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_config.hpp"

namespace ovix::client::zenoh {
namespace {

using ::ovix::zenoh::Config;
using ::ovix::zenoh::Session;

/// Opens on a thread of its own, so that the awaiting task holds no worker for the open's
/// time-out.
/// (Bodies are named before they are awaited: g++ 12 destroys a capturing lambda temporary of
/// a co_await expression twice.)
asio::awaitable<Result<SessionHandle, ClientError>> open_elsewhere(Config config) {
  std::function<Result<SessionHandle, ClientError>()> open = [config = std::move(config)] {
    return open_zenoh_session(config);
  };
  co_return co_await run_blocking(std::move(open));
}

/// Opens with multicast scouting on, then, when that fails, once more with it off (the warning
/// says what sharing loses); when both fail the first error is the result.
asio::awaitable<Result<SessionHandle, ClientError>> open_with_scouting_fallback(
    std::function<ConfigResult(bool)> build) {
  auto with = apply_scouting_address(build(true), std::nullopt);
  if (!with) co_return fail(with.error());
  auto first = co_await open_elsewhere(*with);
  if (first) co_return first;
  auto without = apply_scouting_address(build(false), std::nullopt);
  if (!without) co_return fail(without.error());
  auto second = co_await open_elsewhere(*without);
  if (!second) co_return first;
  OVIX_LOG_WARN(kSessionLogTarget,
                "cross-process device sharing is disabled: multicast scouting failed ({}), "
                "continuing without it. Set {}=<ip:port> to move scouting off the contended port "
                "and restore sharing; the device connection itself and explicitly configured "
                "endpoints are unaffected",
                first.error().message(), kScoutingAddressEnv);
  co_return second;
}

/// Whether another process serves the device: its alive token is known at open.
asio::awaitable<std::optional<SessionHandle>> try_attach(const ZenohSessionRequest& request) {
  auto config =
      apply_scouting_address(client_attach_zenoh_config(request.connect_endpoint), std::nullopt);
  if (!config) co_return std::nullopt;
  auto session = co_await open_elsewhere(*config);
  if (!session) co_return std::nullopt;
  auto replies = (*session)->liveliness_get(alive_key(request.device_key_id));
  if (replies && !replies->empty()) co_return *session;
  // The close waits for what was already put to leave: on a thread of its own as well.
  std::function<bool()> close = [s = *session] {
    s->close();
    return true;
  };
  co_await run_blocking(std::move(close));
  co_return std::nullopt;
}

}  // namespace

Result<SessionHandle, ClientError> open_zenoh_session(const Config& config) {
  auto session = Session::open(config, kSessionOpenTimeout);
  if (session) return *session;
  if (session.error() == ::ovix::zenoh::kOpenTimedOut) {
    return fail(ClientError::protocol(fmt::format(
        "Zenoh session initialization timed out after {}s (possibly no multicast support in "
        "this environment)",
        kSessionOpenTimeout.count())));
  }
  return fail(
      ClientError::protocol(fmt::format("Failed to open Zenoh session: {}", session.error())));
}

namespace {

// The process's shared session and the lock every reader takes. Never destroyed: tasks on other
// threads may still ask for the session while the process ends, and a handle destroyed under
// them would be copied while it is being released, which frees the session twice.
struct SharedCell {
  std::mutex permit;
  SessionHandle session;
};

SharedCell& shared_cell() {
  static SharedCell* cell = new SharedCell();
  return *cell;
}

// At exit the process lets its handle go, under the lock: the session closes then (after what
// was sent has left) unless a task still holds it, and a later request finds none.
struct ReleaseSharedAtExit {
  ~ReleaseSharedAtExit() {
    SessionHandle last;
    SharedCell& cell = shared_cell();
    std::lock_guard lock(cell.permit);
    last.swap(cell.session);
  }
};

}  // namespace

SessionHandle shared_zenoh_session_if_open() {
  SharedCell& cell = shared_cell();
  std::lock_guard lock(cell.permit);
  return cell.session;
}

Result<SessionHandle, ClientError> get_shared_zenoh_session() {
  SharedCell& cell = shared_cell();
  std::lock_guard lock(cell.permit);
  if (cell.session) return cell.session;
  auto config = base_zenoh_config();
  if (!config) return fail(config.error());
  auto session = open_zenoh_session(*config);
  if (!session) return session;
  static ReleaseSharedAtExit release_at_exit;
  cell.session = *session;
  return cell.session;
}

asio::awaitable<Result<SessionHandle, ClientError>> async_get_shared_zenoh_session() {
  if (SessionHandle open = shared_zenoh_session_if_open()) co_return open;
  co_return co_await run_blocking<Result<SessionHandle, ClientError>>(
      [] { return get_shared_zenoh_session(); });
}

asio::awaitable<Result<ZenohSessionSetup, ClientError>> async_setup_device_zenoh_session(
    ZenohSessionRequest request) {
  if (request.role == ZenohSessionRole::Auto) {
    if (auto attached = co_await try_attach(request)) co_return ZenohSessionSetup{*attached, true};
  }
  const bool serve =
      request.role != ZenohSessionRole::ClientAttach && !request.router_connect_endpoints.empty();
  if (serve) {
    const std::optional<std::string> listen =
        request.listen_enabled ? std::optional<std::string>(request.listen_endpoint) : std::nullopt;
    auto router = [&request](std::optional<std::string> endpoint) {
      return open_with_scouting_fallback([&request, endpoint](bool scouting) {
        return router_zenoh_config(endpoint, request.router_connect_endpoints, scouting);
      });
    };
    auto session = co_await router(listen);
    if (!session && listen) {
      OVIX_LOG_WARN(kSessionLogTarget,
                    "router listen on {} failed ({}); continuing without listen \xE2\x80\x94 other "
                    "local processes cannot client-attach to this device",
                    *listen, session.error().message());
      session = co_await router(std::nullopt);
    }
    if (!session) co_return fail(session.error());
    co_return ZenohSessionSetup{*session, false};
  }
  Result<SessionHandle, ClientError> session = fail(ClientError::protocol(""));
  if (request.connect_endpoint) {
    std::function<ConfigResult(bool)> peer = [&request](bool scouting) {
      return peer_zenoh_config(request.connect_endpoint, scouting);
    };
    session = co_await open_with_scouting_fallback(std::move(peer));
  } else {
    auto config = apply_scouting_address(peer_zenoh_config(std::nullopt, true), std::nullopt);
    if (!config) co_return fail(config.error());
    session = co_await open_elsewhere(*config);
  }
  if (!session) co_return fail(session.error());
  co_return ZenohSessionSetup{*session, true};
}

Result<ZenohSessionSetup, ClientError> setup_device_zenoh_session(
    const ZenohSessionRequest& request) {
  return run_to_completion(async_setup_device_zenoh_session(request));
}

}  // namespace ovix::client::zenoh
