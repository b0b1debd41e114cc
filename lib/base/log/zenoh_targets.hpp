#pragma once

// Log targets of the Zenoh session layer (lib/zenoh). The SDK's default filter caps the main,
// transport and link targets at warn, silences the clock and the publish-subscribe dispatcher
// and lets only errors of the runtime orchestrator through; the Zenoh layer logs under these
// names (or below them: "zenoh_transport::unicast::establishment") so that those rules reach it.

#include <string_view>

namespace ovix::base::log::zenoh_targets {

inline constexpr std::string_view kMain = "zenoh";
inline constexpr std::string_view kTransport = "zenoh_transport";
inline constexpr std::string_view kLink = "zenoh_link";
inline constexpr std::string_view kClock = "uhlc";
inline constexpr std::string_view kDispatcher = "zenoh::net::routing::dispatcher::pubsub";
inline constexpr std::string_view kRuntime = "zenoh_runtime";

/// Where session establishment logs the close messages of refused openings.
inline constexpr std::string_view kEstablishment = "zenoh_transport::unicast::establishment";

}  // namespace ovix::base::log::zenoh_targets
