#pragma once

// The virtual path of `sub`: one arm per message type, chosen once by the topic's schema id.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/sub/sub_loop.hpp"
#include "core/schema/fields.hpp"
#include "output/output_mode.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::cli {

/// What an arm needs: the device, the topic as typed and the loop's parameters.
struct SubArmContext {
  sdk::OvixDevice device;
  std::string topic;
  SubLoopParams loop;
};

/// One arm: subscribes to the topic as its message type, prints the "subscribed to" line and
/// runs the receive loop over the typed subscription (each message serialized to its JSON
/// value), releasing the subscription at the end. Fails with the subscription's `SdkError`
/// before anything is printed.
using SubArm = asio::awaitable<Result<SubLoopEnd, CommandFailure>> (*)(SubArmContext& context);

/// The arm of `id`; null for an id without a member type.
SubArm sub_arm_for(core::SchemaId id) noexcept;

}  // namespace ovix::cli
