#pragma once

// The keys under which a shared device lives, the parameters that choose a capability page and
// the error replies that travel on those keys. Pure text functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::client::zenoh {

inline constexpr std::string_view kKeyPrefix = "ovix";
/// The liveliness query that finds every shared device.
inline constexpr std::string_view kAllAliveKeys = "ovix/*/@alive";

// Error replies of the sharing side and of the session layer.
inline constexpr std::string_view kReplyTimeout = "Timeout";
inline constexpr std::string_view kReplyWildcard =
    "unsupported: bridge queries require an exact resource path";
inline constexpr std::string_view kReplyUnsupportedCapability = "unsupported capability query";
inline constexpr std::string_view kReplyNotFound = "not_found: unknown bridge resource";
inline constexpr std::string_view kReplyDirectOnly =
    "direct_only: device is already controlled by another process. Only one writer allowed "
    "\xE2\x80\x94 close that process and reconnect to take over.";
inline constexpr std::string_view kReplyNotReadable = "unsupported: resource is not readable";
inline constexpr std::string_view kReplyBusy = "busy: device is busy; try again later";
inline constexpr std::string_view kReplyDeviceError = "device_error: request failed";
inline constexpr std::string_view kReplyDisconnected = "device_error:Disconnected";

/// The serial number with every '.' replaced by '_' ("AB.12.3" gives "AB_12_3").
std::string device_key_id(std::string_view serial_number);

std::string alive_key(std::string_view device);
std::string capability_key(std::string_view device);
std::string status_key(std::string_view device);
std::string time_sync_key(std::string_view device);
/// `ovix/<device>/@node/*`.
std::string node_wildcard_key(std::string_view device);
std::string node_key(std::string_view device, std::uint32_t node);
/// `ovix/<device>/<path>` with every leading '/' of `path` removed.
std::string resource_key(std::string_view device, std::string_view path);

/// The middle part of `ovix/<device>/@alive`; none for any other form.
std::optional<std::string> device_id_from_alive_key(std::string_view key);
/// The number of `ovix/<any>/@node/<n>` (one optional '+', decimal digits, 32 bits); none for
/// any other form.
std::optional<std::uint32_t> node_number_from_key(std::string_view key);
/// The node number a newcomer takes: one more than the highest number among `node_keys` (keys
/// that do not parse count as none; 1 when none parses). None when the highest is already the
/// largest 32-bit number, which has no successor.
std::optional<std::uint32_t> next_node_number(const std::vector<std::string>& node_keys);

/// The value of the first '&'-separated parameter named exactly `name` (empty when it has no
/// '='); none when no parameter has that name.
std::optional<std::string_view> selector_parameter(std::string_view parameters,
                                                   std::string_view name);

/// The encoded capability replies the sharing side holds for one device.
struct CapabilityReplies {
  std::string full;
  /// The paged form, when it could be built.
  struct Pages {
    std::string summary;
    std::vector<std::string> node_types;
    std::vector<std::string> nodes;
  };
  std::optional<Pages> pages;
};

/// The payload that answers a capability query with `parameters`, or none (then the reply is
/// kReplyUnsupportedCapability): the full response without parameters or without a paged
/// form, else the page that "kind" and "index" name.
std::optional<std::string> capability_page_lookup(const CapabilityReplies& replies,
                                                  std::string_view parameters);

}  // namespace ovix::client::zenoh
