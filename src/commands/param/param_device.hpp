#pragma once

// What the parameter and topic commands read from a device handle: its listings in the forms
// the checks take, the schema id of a path, and the device probe of a silent stream.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/param/param_paths.hpp"
#include "commands/param/resource_access.hpp"
#include "core/schema/fields.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::cli {

/// The handle's resource listing (its own resources, then the available virtual ones).
std::vector<ListedResource> listed_resources(const sdk::OvixDevice& device);

/// The names `path_is_internal` compares against.
PathListing path_listing(const sdk::OvixDevice& device);

/// Whether `path` names a resource the device keeps internal (see `path_is_internal`).
bool names_internal_resource(const sdk::OvixDevice& device, std::string_view path);

/// The schema id of the first listed resource whose path is exactly `path`.
std::optional<core::SchemaId> resource_schema_id(const sdk::OvixDevice& device,
                                                 std::string_view path);

/// The schema id of a parameter path as `get` and `set` take it: the path as typed, else its
/// slash form ("sensor.gain" is listed as "sensor/gain"), the two names the access check tries.
std::optional<core::SchemaId> parameter_schema_id(const sdk::OvixDevice& device,
                                                  std::string_view path);

/// The schema id of the first topic entry of exactly `path` (the device's topics and the
/// virtual ones, hidden ones included), else of the first resource entry; none when neither
/// lists it.
std::optional<core::SchemaId> topic_schema_id(const sdk::OvixDevice& device, std::string_view path);

/// The path of the first listed resource that allows GET and is not virtual; none when there
/// is no such resource.
std::optional<std::string> first_readable_device_resource(const sdk::OvixDevice& device);

/// Whether the device still answers: false at once when its link is down; otherwise one GET of
/// its first readable device resource (one time-sync exchange when it has none), run off the
/// runtime and given one second. A request still running after that second is left to finish.
asio::awaitable<bool> probe_device_online(sdk::OvixDevice device);

}  // namespace ovix::cli
