#include "client/zenoh/session_open.hpp"

#include <fmt/format.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_config.hpp"

namespace ovix::client::zenoh {
namespace {

using ::ovix::zenoh::Config;
using ::ovix::zenoh::Session;

/// Opens with multicast scouting on, then, when that fails, once more with it off (the warning
/// says what sharing loses); when both fail the first error is the result.
Result<SessionHandle, ClientError> open_with_scouting_fallback(
    const std::function<ConfigResult(bool)>& build) {
  auto with = apply_scouting_address(build(true), std::nullopt);
  if (!with) return fail(with.error());
  auto first = open_zenoh_session(*with);
  if (first) return first;
  auto without = apply_scouting_address(build(false), std::nullopt);
  if (!without) return fail(without.error());
  auto second = open_zenoh_session(*without);
  if (!second) return first;
  OVIX_LOG_WARN(kSessionLogTarget,
                "cross-process device sharing is disabled: multicast scouting failed ({}), "
                "continuing without it. Set {}=<ip:port> to move scouting off the contended port "
                "and restore sharing; the device connection itself and explicitly configured "
                "endpoints are unaffected",
                first.error().message(), kScoutingAddressEnv);
  return second;
}

/// Whether another process serves the device: its alive token is known at open.
std::optional<SessionHandle> try_attach(const ZenohSessionRequest& request) {
  auto config = apply_scouting_address(client_attach_zenoh_config(request.connect_endpoint),
                                       std::nullopt);
  if (!config) return std::nullopt;
  auto session = open_zenoh_session(*config);
  if (!session) return std::nullopt;
  auto replies = (*session)->liveliness_get(alive_key(request.device_key_id));
  if (replies && !replies->empty()) return *session;
  (*session)->close();
  return std::nullopt;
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
  return fail(ClientError::protocol(fmt::format("Failed to open Zenoh session: {}", session.error())));
}

namespace {
std::mutex& shared_permit() {
  static std::mutex permit;
  return permit;
}
SessionHandle& shared_cell() {
  static SessionHandle shared;
  return shared;
}
}  // namespace

SessionHandle shared_zenoh_session_if_open() {
  std::lock_guard lock(shared_permit());
  return shared_cell();
}

Result<SessionHandle, ClientError> get_shared_zenoh_session() {
  std::lock_guard lock(shared_permit());
  SessionHandle& shared = shared_cell();
  if (shared) return shared;
  auto config = base_zenoh_config();
  if (!config) return fail(config.error());
  auto session = open_zenoh_session(*config);
  if (!session) return session;
  shared = *session;
  return shared;
}

asio::awaitable<Result<SessionHandle, ClientError>> async_get_shared_zenoh_session() {
  if (SessionHandle open = shared_zenoh_session_if_open()) co_return open;
  auto done = std::make_shared<std::promise<Result<SessionHandle, ClientError>>>();
  auto result = done->get_future();
  std::thread([done] { done->set_value(get_shared_zenoh_session()); }).detach();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return result.get();
}

Result<ZenohSessionSetup, ClientError> setup_device_zenoh_session(
    const ZenohSessionRequest& request) {
  if (request.role == ZenohSessionRole::Auto) {
    if (auto attached = try_attach(request)) return ZenohSessionSetup{*attached, true};
  }
  const bool serve = request.role != ZenohSessionRole::ClientAttach &&
                     !request.router_connect_endpoints.empty();
  if (serve) {
    const std::optional<std::string> listen =
        request.listen_enabled ? std::optional<std::string>(request.listen_endpoint)
                               : std::nullopt;
    auto router = [&](const std::optional<std::string>& endpoint) {
      return open_with_scouting_fallback([&](bool scouting) {
        return router_zenoh_config(endpoint, request.router_connect_endpoints, scouting);
      });
    };
    auto session = router(listen);
    if (!session && listen) {
      OVIX_LOG_WARN(kSessionLogTarget,
                    "router listen on {} failed ({}); continuing without listen \xE2\x80\x94 other "
                    "local processes cannot client-attach to this device",
                    *listen, session.error().message());
      session = router(std::nullopt);
    }
    if (!session) return fail(session.error());
    return ZenohSessionSetup{*session, false};
  }
  Result<SessionHandle, ClientError> session = fail(ClientError::protocol(""));
  if (request.connect_endpoint) {
    session = open_with_scouting_fallback(
        [&](bool scouting) { return peer_zenoh_config(request.connect_endpoint, scouting); });
  } else {
    auto config = apply_scouting_address(peer_zenoh_config(std::nullopt, true), std::nullopt);
    if (!config) return fail(config.error());
    session = open_zenoh_session(*config);
  }
  if (!session) return fail(session.error());
  return ZenohSessionSetup{*session, true};
}

}  // namespace ovix::client::zenoh
