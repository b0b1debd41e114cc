/*
 * Builds session configurations in layers: the base holds the settings shared by the roles, peer
 * and router add theirs to it, and client-attach builds on peer. Each step inserts one JSON value,
 * and the first that fails ends the builder with a protocol error naming the setting. The scouting
 * address override is decided from the environment once, and later base configurations reuse the
 * kept result.
 */
#include "client/zenoh/session_config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"

namespace ovix::client::zenoh {
namespace {

namespace json = base::json;
using ::ovix::zenoh::Config;

// `message_format` is parsed only at run time, so a malformed one compiles; it takes a single
// argument, the insert's error text.
Result<void, ClientError> insert(Config& config, std::string_view key, std::string_view value,
                                 std::string_view message_format) {
  auto r = config.insert_json5(key, value);
  if (r) return {};
  return fail(ClientError::protocol(fmt::format(fmt::runtime(message_format), r.error())));
}

Result<void, ClientError> insert_keyed(Config& config, std::string_view key,
                                       std::string_view value) {
  auto r = config.insert_json5(key, value);
  if (r) return {};
  return fail(ClientError::protocol(fmt::format("Failed to set {}: {}", key, r.error())));
}

/// Endpoints go in only as JSON strings written by the JSON writer, and only after the
/// endpoint check, so no endpoint text can change the value around it.
Result<std::string, std::string> endpoint_array(const std::vector<std::string>& endpoints) {
  // An empty list is valid and gives "[]"; the first endpoint refused discards the whole list.
  json::Array array;
  for (const std::string& e : endpoints) {
    if (auto ok = ::ovix::zenoh::validate_endpoint(e); !ok) return fail(ok.error());
    array.emplace_back(e);
  }
  return json::to_compact(json::Value(std::move(array)));
}

Result<void, ClientError> insert_endpoints(Config& config, std::string_view key,
                                           const std::vector<std::string>& endpoints,
                                           std::string_view message_format) {
  auto text = endpoint_array(endpoints);
  if (!text) {
    return fail(ClientError::protocol(fmt::format(fmt::runtime(message_format), text.error())));
  }
  return insert(config, key, *text, message_format);
}

// The result is a view into `s`, so the caller's text must outlive it. Blank-only input returns
// early, because `substr` would throw on a start of npos.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

ConfigResult base_zenoh_config() {
  Config config;
// Leaves the enclosing function on the step's error, so it fits only functions whose return type
// accepts `fail(...)`. The expression is evaluated once, and `r_` lives only inside the `if`, so
// steps can follow one another.
#define OVIX_STEP(expr) \
  if (auto r_ = (expr); !r_) return fail(r_.error())
  // Port 0 lets the system pick a free port, so several processes on one host can listen at the
  // same time.
  OVIX_STEP(insert(config, "listen/endpoints",
                   R"({ router: ["tcp/0.0.0.0:0"], peer: ["tcp/0.0.0.0:0"], client: [] })",
                   "Failed to set listen endpoints: {}"));
  // Zenoh's low-latency transport cannot be combined with QoS, so this setting and the next belong
  // together.
  OVIX_STEP(insert(config, "transport/unicast/lowlatency", "true",
                   "Failed to set lowlatency config: {}"));
  OVIX_STEP(
      insert(config, "transport/unicast/qos/enabled", "false", "Failed to set qos config: {}"));
  // The lease is read at this moment; a value stored later reaches only configurations built
  // afterwards.
  OVIX_STEP(insert(config, "transport/link/tx/lease", std::to_string(zenoh_lease_ms.load()),
                   "Failed to set lease config: {}"));
  OVIX_STEP(insert_keyed(config, "transport/unicast/open_timeout", std::to_string(kOpenTimeoutMs)));
  OVIX_STEP(
      insert_keyed(config, "transport/unicast/accept_timeout", std::to_string(kAcceptTimeoutMs)));
  if (const auto& address = scouting_address_override()) {
    OVIX_STEP(insert(config, "scouting/multicast/address", json::to_compact(json::Value(*address)),
                     "Failed to set scouting address: {}"));
  }
  return config;
}

ConfigResult peer_zenoh_config(const std::optional<std::string>& connect_endpoint,
                               bool multicast_scouting) {
  auto config = base_zenoh_config();
  if (!config) return config;
  OVIX_STEP(insert(*config, "scouting/multicast/enabled", multicast_scouting ? "true" : "false",
                   "Failed to set scouting: {}"));
  // Without an endpoint the key is left alone and keeps the library's default, rather than being
  // set to an empty list.
  if (connect_endpoint) {
    OVIX_STEP(insert_endpoints(*config, "connect/endpoints", {*connect_endpoint},
                               "Failed to set router endpoint: {}"));
  }
  return config;
}

// Sets no mode of its own: the session differs from a plain peer in that scouting is forced on and
// both ways of discovery, multicast and gossip, connect by themselves to routers only.
ConfigResult client_attach_zenoh_config(const std::optional<std::string>& connect_endpoint) {
  auto config = peer_zenoh_config(connect_endpoint, true);
  if (!config) return config;
  OVIX_STEP(insert_keyed(*config, "scouting/multicast/autoconnect", R"(["router"])"));
  OVIX_STEP(insert_keyed(*config, "scouting/gossip/autoconnect", R"(["router"])"));
  return config;
}

ConfigResult router_zenoh_config(const std::optional<std::string>& listen_endpoint,
                                 const std::vector<std::string>& connect_endpoints,
                                 bool multicast_scouting) {
  auto config = base_zenoh_config();
  if (!config) return config;
  OVIX_STEP(insert(*config, "mode", R"("router")", "Failed to set router mode: {}"));
  std::vector<std::string> listen;
  if (listen_endpoint) listen.push_back(*listen_endpoint);
  // Inserted even when empty: "[]" replaces the base's per-role listen object, so a router given
  // no endpoint does not inherit the wildcard TCP listener. Empty connect endpoints, by contrast,
  // are skipped below and keep the default.
  OVIX_STEP(
      insert_endpoints(*config, "listen/endpoints", listen, "Failed to set listen endpoints: {}"));
  if (!connect_endpoints.empty()) {
    OVIX_STEP(insert_endpoints(*config, "connect/endpoints", connect_endpoints,
                               "Failed to set connect endpoints: {}"));
  }
  OVIX_STEP(insert(*config, "scouting/multicast/enabled", multicast_scouting ? "true" : "false",
                   "Failed to set scouting: {}"));
  return config;
}

// Takes the result by value so that a builder's call can be passed straight in. Running after the
// builder, it replaces an address the base took from the environment.
ConfigResult apply_scouting_address(ConfigResult config,
                                    const std::optional<std::string>& address) {
  if (!config || !address) return config;
  OVIX_STEP(insert(*config, "scouting/multicast/address", json::to_compact(json::Value(*address)),
                   "Failed to set scouting address: {}"));
  return config;
}
#undef OVIX_STEP

// Neither reads the environment nor logs, so it can be tried with any text. An empty `level` means
// there is nothing to log.
ScoutingOverride decide_scouting_override(const std::optional<std::string>& value) {
  ScoutingOverride out;
  // Text that is not UTF-8 is treated like an unset variable, without a message.
  if (!value || !base::is_valid_utf8(*value)) return out;
  const std::string text(trim(*value));
  if (text.empty()) return out;
  auto invalid = [&](std::string_view why) {
    out.level = base::log::Level::Warn;
    out.message = fmt::format(
        "{}={} is not a valid ip:port ({}); falling back to the default multicast scouting address",
        kScoutingAddressEnv, text, why);
    return out;
  };
  // The last colon is the one before the port, since IPv6 addresses contain colons too:
  // "[ff02::1]:7446" splits into "[ff02::1]" and "7446".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return invalid("invalid socket address syntax");
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  // `from_chars` stops at the first character that is not a digit, so "74x" parses as 74 and is
  // caught only by the `ptr` check; 99999 parses whole and fails the range check.
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    return invalid("invalid socket address syntax");
  }
  bool multicast = false;
  std::string formatted;
  char buffer[INET6_ADDRSTRLEN] = {};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) != 1) {
      return invalid("invalid socket address syntax");
    }
    // IPv6 multicast is ff00::/8, so the first byte decides: ff02::1 passes, fe80::1 does not.
    multicast = a6.s6_addr[0] == 0xff;
    ::inet_ntop(AF_INET6, &a6, buffer, sizeof buffer);
    formatted = fmt::format("[{}]:{}", buffer, port);
  } else {
    in_addr a4{};
    // IPv6 without brackets is refused, as its end could not be told from the port: "ff02::1:7446"
    // leaves the host "ff02::1".
    if (host.find(':') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &a4) != 1) {
      return invalid("invalid socket address syntax");
    }
    const auto first = static_cast<unsigned char>(ntohl(a4.s_addr) >> 24);
    multicast = (first & 0xf0) == 0xe0;
    ::inet_ntop(AF_INET, &a4, buffer, sizeof buffer);
    formatted = fmt::format("{}:{}", buffer, port);
  }
  if (!multicast) {
    out.level = base::log::Level::Warn;
    out.message = fmt::format(
        "{}={} is not a multicast group address; falling back to the default multicast scouting "
        "address",
        kScoutingAddressEnv, text);
    return out;
  }
  // The address is the text rendered back from the parsed bytes, not the user's spelling.
  out.address = formatted;
  out.level = base::log::Level::Info;
  out.message = fmt::format("multicast scouting address overridden to {} via {}", formatted,
                            kScoutingAddressEnv);
  return out;
}

const std::optional<std::string>& scouting_address_override() {
  // Initialising a function-local static is thread-safe and happens once, so concurrent first
  // callers get the same address and one log line at most.
  static const std::optional<std::string> address = [] {
    const char* raw = std::getenv(std::string(kScoutingAddressEnv).c_str());
    std::optional<std::string> value;
    // A `std::string` must not be built from a null pointer, so an unset variable stays
    // `std::nullopt`.
    if (raw != nullptr) value = std::string(raw);
    ScoutingOverride decided = decide_scouting_override(value);
    if (decided.level) OVIX_LOG(*decided.level, kSessionLogTarget, "{}", decided.message);
    return decided.address;
  }();
  return address;
}

}  // namespace ovix::client::zenoh
