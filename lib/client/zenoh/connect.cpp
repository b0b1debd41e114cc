#include "client/zenoh/connect.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "client/manager/client_manager.hpp"
#include "client/manager/registry.hpp"
#include "client/transport/usb.hpp"
#include "client/zenoh/backend.hpp"
#include "client/zenoh/capability_records.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/proxy.hpp"

namespace ovix::client::zenoh {
namespace {

using Clock = std::chrono::steady_clock;

struct Connected {
  ZenohProxy proxy;
  std::shared_ptr<Runtime> runtime;
  ZenohCapabilityResponse response;
  CapabilityTable table;
  bool client_attach = false;
};
using Outcome = Result<Connected, ClientError>;

/// The connect's work on its runtime: the session, then the capability pass.
asio::awaitable<Outcome> connect_flow(std::string device_key,
                                      std::optional<std::vector<std::string>> endpoints,
                                      ZenohConnectRequest request, Clock::time_point deadline,
                                      std::chrono::milliseconds budget) {
  SessionHandle session;
  bool client_attach = false;
  if (!endpoints) {
    auto shared = co_await async_get_shared_zenoh_session();
    if (!shared) {
      co_return fail(ClientError::protocol(
          fmt::format("Zenoh session init failed: {}", shared.error().message())));
    }
    session = *shared;
  } else {
    ZenohSessionRequest r;
    r.connect_endpoint = request.attach_endpoint;
    r.router_connect_endpoints = *endpoints;
    r.listen_endpoint = "tcp/0.0.0.0:0";
    r.device_key_id = device_key;
    r.role = request.role;
    r.listen_enabled = request.listen;
    auto setup = co_await async_setup_device_zenoh_session(std::move(r));
    if (!setup) {
      co_return fail(ClientError::protocol(
          fmt::format("Zenoh native connect failed: {}", setup.error().message())));
    }
    session = setup->session;
    client_attach = setup->client_attach;
  }
  if (request.timeout && Clock::now() >= deadline) {
    OVIX_LOG_WARN(kConnectLogTarget,
                  "Zenoh session setup did not finish within the connect budget");
    co_return fail(ClientError::connection_timeout());
  }
  OVIX_LOG_INFO(kConnectLogTarget, "Zenoh session ready, negotiating capabilities...");
  ZenohProxy proxy = ZenohProxy::for_device(session, request.device_id);
  const auto pass = std::min<std::chrono::milliseconds>(budget, std::chrono::milliseconds(1500));
  ZenohCapabilityResponse header;
  auto table = co_await async_negotiate_zenoh_capabilities(proxy, pass, deadline, &header);
  if (!table) co_return fail(table.error());
  co_return Connected{proxy, nullptr, std::move(header), std::move(*table), client_attach};
}

/// The connect thread: a runtime of its own (handed on to the backend), blocked on the flow.
Outcome connect_thread_main(const std::string& device_key,
                            const std::optional<std::vector<std::string>>& endpoints,
                            const ZenohConnectRequest& request, Clock::time_point deadline,
                            std::chrono::milliseconds budget) {
  std::shared_ptr<Runtime> runtime;
  try {
    runtime = Runtime::create("zenoh-backend", 2);
  } catch (const std::exception& e) {
    return fail(ClientError::protocol(fmt::format("Failed to create runtime: {}", e.what())));
  }
  Outcome outcome = fail(ClientError::protocol("Zenoh connect runtime stopped"));
  try {
    outcome = block_on(*runtime, connect_flow(device_key, endpoints, request, deadline, budget));
  } catch (const RuntimeStopped&) {
    return outcome;
  }
  if (outcome) outcome->runtime = std::move(runtime);
  return outcome;
}

}  // namespace

bool is_default_zenoh_port(std::string_view endpoint) {
  if (endpoint.starts_with("udp/")) {
    endpoint.remove_prefix(4);
  } else if (endpoint.find('/') != std::string_view::npos) {
    return false;
  }
  if (endpoint.find('/') != std::string_view::npos) return false;
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = endpoint.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value == 7447;
}

std::optional<std::vector<std::string>> connect_endpoints(
    const std::optional<std::string>& endpoint, std::string_view proto) {
  if (!endpoint) return std::nullopt;
  if (!is_default_zenoh_port(*endpoint)) return std::vector<std::string>{};
  // An endpoint given with its "udp/" prefix is taken as it stands.
  if (endpoint->starts_with("udp/")) return std::vector<std::string>{*endpoint};
  if (proto == "udp") {
    return std::vector<std::string>{
        fmt::format("udp/{}:7447", std::string_view(*endpoint).substr(0, endpoint->rfind(':')))};
  }
  return std::vector<std::string>{fmt::format("{}/{}", proto, *endpoint)};
}

Result<std::shared_ptr<ClientManager>, ClientError> connect_zenoh_endpoint(
    DeviceRegistry& registry, const ZenohConnectRequest& request) {
  const std::string device_key = device_key_id(request.device_id);
  const char* proto_env = std::getenv(std::string(kProtoEnv).c_str());
  const std::string proto = proto_env != nullptr ? proto_env : "udp";
  const auto endpoints = connect_endpoints(request.endpoint, proto);
  const auto budget = request.timeout.value_or(std::chrono::milliseconds(kConnectBudget));
  const auto started = Clock::now();
  const auto deadline = started + budget;
  const auto wait_until =
      request.timeout ? deadline + kConnectGrace : deadline + kConnectBudget + kConnectGrace;

  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  std::thread([promise, device_key, endpoints, request, deadline, budget] {
    base::name_this_thread("zenoh-connect");
    try {
      promise->set_value(connect_thread_main(device_key, endpoints, request, deadline, budget));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  if (future.wait_until(wait_until) != std::future_status::ready) {
    OVIX_LOG_WARN(kConnectLogTarget,
                  "Zenoh connect did not return before its deadline; abandoning the wedged thread");
    return fail(ClientError::connection_timeout());
  }
  Outcome outcome = fail(ClientError::protocol("Zenoh connect thread panicked"));
  try {
    outcome = future.get();
  } catch (...) {
    return fail(ClientError::protocol("Zenoh connect thread panicked"));
  }
  if (!outcome) return fail(outcome.error());
  Connected& c = *outcome;
  OVIX_LOG_INFO(kConnectLogTarget, "Device connect: {}",
                c.client_attach ? "client-attach role" : "router role");
  OVIX_LOG_INFO(kConnectLogTarget, "capability negotiation: {} resources, device_id=0x{:02X}",
                c.table.resources.size(), c.response.device_id);
  if (c.response.uptime_s)
    OVIX_LOG_INFO(kConnectLogTarget, "Device uptime: {}s", *c.response.uptime_s);
  auto backend = ZenohBackend::create(c.proxy, c.runtime, !c.client_attach);
  const std::string serial =
      c.response.serial_number.empty() ? device_key : c.response.serial_number;
  DeviceInfo info;
  info.address = "zenoh://" + device_key;
  info.serial_number = serial;
  info.transport = DeviceTransport::Zenoh;
  if (!c.response.firmware_version.empty()) info.firmware_version = c.response.firmware_version;
  info.device_type =
      c.response.device_id <= 3 ? static_cast<std::uint8_t>(c.response.device_id) : 0;
  info.handedness = handedness_from_serial(info.device_type, serial);
  const bool default_port = request.endpoint && is_default_zenoh_port(*request.endpoint);
  // A device named at Zenoh's own port speaks the session protocol itself and takes puts;
  // any other is reached through a process's share, whose bridge never puts into the device.
  const bool bridged = !default_port;
  auto manager = ClientManager::new_zenoh(request.alias, serial, info,
                                          as_native_backend(backend, std::move(c.table), bridged),
                                          default_port);
  if (auto registered = registry.register_device(request.alias, serial, manager); !registered) {
    backend->close();
    return fail(registered.error());
  }
  registry.announce_connected(request.alias, serial, DeviceTransport::Zenoh);
  return manager;
}

Result<std::shared_ptr<ClientManager>, ClientError> connect_zenoh(
    DeviceRegistry& registry, const std::string& alias, const std::string& device_id,
    std::optional<std::chrono::milliseconds> timeout) {
  ZenohConnectRequest request;
  request.alias = alias;
  request.device_id = device_id;
  request.timeout = timeout;
  return connect_zenoh_endpoint(registry, request);
}

}  // namespace ovix::client::zenoh
