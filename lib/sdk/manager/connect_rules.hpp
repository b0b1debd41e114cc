#pragma once

// The manager's rules for device names and the first decision on an address target: which
// addresses are refused before any connect is tried, and which route the others take.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// The pseudo device name under which device-independent subscriptions are kept.
inline constexpr std::string_view kGlobalDeviceName = "__global__";
/// The port of shared (Zenoh) sessions.
inline constexpr std::uint16_t kZenohPort = 7447;
/// The first-generation hand's native USB identity, as an address prefix.
inline constexpr std::string_view kNativeHandUsbPrefix = "usb:0483:2000:";

/// Checks a caller's device name: not empty, no '/', no '.', and not the global pseudo name.
/// Fails with `InvalidDeviceName`.
Result<void, SdkError> check_device_name(std::string_view name);

/// Route of an address target that was not refused.
struct NativeRoute {
  std::string rest;  ///< the text after the native USB prefix
};
struct ZenohLocatorRoute {};  ///< port 7447: look for a shared session of that address first
struct DirectRoute {};        ///< the client's direct connect by address
using AddressRoute = std::variant<NativeRoute, ZenohLocatorRoute, DirectRoute>;

/// Decides the route of an address (no scheme). Refusals are `UnsupportedOperation` with the
/// fixed texts; a `DirectRoute` under `attach_only` is already refused here.
Result<AddressRoute, SdkError> route_address(std::string_view address, bool attach_only);

/// The refusal of a port-7447 address with no shared record when only attaching is allowed.
SdkError attach_only_without_shared_record();

/// The refusal of a native target under `attach_only`.
SdkError attach_only_native_target();

}  // namespace ovix::sdk
