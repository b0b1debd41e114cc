#pragma once

// Log targets that several parts of the SDK write under (a part's own target is declared
// beside it).

#include <string_view>

namespace ovix::sdk {

/// The device handles' requests, replies and connection events.
inline constexpr std::string_view kDeviceTarget = "ovix_sdk::device";
/// The diagnostics cycle and its escalations.
inline constexpr std::string_view kDiagnosticsTarget = "ovix_sdk::diagnostics";
/// The subscription hub's registrations, subscriptions and forwarding tasks.
inline constexpr std::string_view kSubscriptionHubTarget = "ovix_sdk::subscription_hub";
/// The firmware procedures' shared steps (lock, transfer, waits, reboot).
inline constexpr std::string_view kUpgradeBaseTarget =
    "ovix_sdk::execute::executors::upgrade::base";
/// The joint bundle path of the upgrade and its reconnects.
inline constexpr std::string_view kUpgradeJointTarget =
    "ovix_sdk::execute::executors::upgrade::joint";
/// The second-generation hand's handlers of derived topics (the realtime stream's split).
inline constexpr std::string_view kHand2HandlersTarget = "ovix_sdk::devices::ovix_hand_2::handlers";

}  // namespace ovix::sdk
