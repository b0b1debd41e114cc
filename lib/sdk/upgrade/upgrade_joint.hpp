#pragma once

// The joint bundle path of the second-generation hand: which bus nodes the bundle is for, the
// preflight that they are online, the bundle target, and the failed nodes named after a node
// failure.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "sdk/error.hpp"
#include "sdk/upgrade/upgrade_context.hpp"

namespace ovix::sdk {

/// The node bitmap of a run with its source text: the parameter ("explicit param"), all nodes
/// when the device offers `full_hand_upgrade` ("magic bitmap (device capable)"), else the 20
/// joint controllers ("default bitmap (joints only)").
struct BundleBitmap {
  std::uint32_t bitmap = JointUpgradeContext::kJointBoards;
  std::string_view source;
};
BundleBitmap choose_bundle_bitmap(std::optional<std::uint32_t> parameter, bool full_hand_capable);

/// The 8 bytes of `bundle_upgrade_control`: 2, device type LE, bitmap LE, upgrade_self.
std::array<std::uint8_t, 8> bundle_target_value(std::uint16_t device_type, std::uint32_t bitmap,
                                                bool upgrade_self);

/// Whether the device's reply to the bundle target accepts it: empty or "ok".
bool bundle_reply_accepted(std::span<const std::uint8_t> reply);

/// Preflight (skipped for bitmap 0) and bundle target; `NodeOffline`, `Internal` or
/// `Disconnected` when the run must stop before anything is erased.
asio::awaitable<Result<void, SdkError>> prepare_bundle_target(JointUpgradeContext& context);

/// The processing wait's error with the failed nodes named, when the device reported a node
/// failure (code 12) and `slave_upgrade_status` names some; else `error` unchanged.
asio::awaitable<SdkError> with_failed_nodes(JointUpgradeContext& context, SdkError error);

}  // namespace ovix::sdk
