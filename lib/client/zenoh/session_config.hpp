#pragma once

// The configurations of every session the client opens: one base and three roles (plain peer,
// client-attach, router), plus the process-wide scouting address override.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/level.hpp"
#include "base/result.hpp"
#include "client/error.hpp"
#include "zenoh/config.hpp"

namespace ovix::client::zenoh {

inline constexpr std::string_view kSessionLogTarget = "ovix_client::zenoh::session";
inline constexpr std::string_view kScoutingAddressEnv = "OVIX_ZENOH_SCOUTING_ADDRESS";
inline constexpr std::uint64_t kOpenTimeoutMs = 2000;
inline constexpr std::uint64_t kAcceptTimeoutMs = 2000;

/// The lease every configuration carries, in milliseconds; every SDK connect stores its own.
inline std::atomic<std::uint64_t> zenoh_lease_ms{3000};

using ConfigResult = Result<::ovix::zenoh::Config, ClientError>;

ConfigResult base_zenoh_config();
ConfigResult peer_zenoh_config(const std::optional<std::string>& connect_endpoint,
                               bool multicast_scouting);
ConfigResult client_attach_zenoh_config(const std::optional<std::string>& connect_endpoint);
ConfigResult router_zenoh_config(const std::optional<std::string>& listen_endpoint,
                                 const std::vector<std::string>& connect_endpoints,
                                 bool multicast_scouting);
/// Sets "scouting/multicast/address" to `address` (as a JSON string) when one is given; an
/// error passes through.
ConfigResult apply_scouting_address(ConfigResult config, const std::optional<std::string>& address);

/// What one reading of the override variable decided: the address, and the line to log.
struct ScoutingOverride {
  std::optional<std::string> address;
  std::optional<base::log::Level> level;
  std::string message;
};

/// Decides the override from the variable's value (std::nullopt when unset): blanks trimmed;
/// empty means none, silently; the text must be ip:port (IPv6 in brackets) of a multicast group.
ScoutingOverride decide_scouting_override(const std::optional<std::string>& value);

/// The override of this process, read from the environment once on the first call (which logs
/// its line) and kept for the life of the process.
const std::optional<std::string>& scouting_address_override();

}  // namespace ovix::client::zenoh
