#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/manager/capability_table.hpp"
#include "commands/common/command_errors.hpp"

namespace ovix::cli {

/// The five access marks of a resource, in the order get, set, sub, pub, exec.
struct AccessFlags {
  bool get = false, set = false, sub = false, pub = false, exec = false;
  friend bool operator==(const AccessFlags&, const AccessFlags&) = default;
};

/// One entry of a device handle's resource listing: its path, the schema id of its value
/// (0: unknown) and its access marks, when the entry carries them.
struct ListedResource {
  std::string path;
  std::uint16_t schema_id = 0;
  std::optional<AccessFlags> flags;
};

/// The marks of a capability entry's access bits.
AccessFlags access_flags_of(std::uint8_t access) noexcept;

/// A resource path with its access marks.
struct ResourceAccessEntry {
  std::string path;
  AccessFlags flags;
};

/// One access entry per capability entry, in the same order.
std::vector<ResourceAccessEntry> resource_access_entries(
    const std::vector<client::ResourceEntry>& resources);

/// `found` united with the marks of every entry in `rest` whose path is `path`.
AccessFlags merged_access_flags(const std::vector<ResourceAccessEntry>& rest, std::string_view path,
                                AccessFlags found);

/// The names of the set marks, in the order "get", "set", "sub", "pub", "exec".
std::vector<std::string> allowed_operation_names(const AccessFlags& flags);

/// The access check of `get`, `set` and `sub` over a device's listing: the first candidate
/// name whose first entry carries marks decides (those marks united with the marks of every
/// later entry of the same path); a candidate without entries, or whose first entry carries
/// none, gives way to the next. Nothing when no candidate decides or the operation is allowed
/// (get: GET; set: SET or ACTION; sub: SUB); otherwise the `UnsupportedOperation` naming
/// `path_as_typed` and `device`.
std::optional<UnsupportedOperation> check_resource_access(
    const std::vector<ListedResource>& resources, const std::vector<std::string>& candidates,
    std::string_view path_as_typed, ResourceOperation operation, std::string_view device);

/// Nothing when the first entry of `path` (its marks merged with those of later entries of the
/// same path) allows `operation`, or when no entry has the path (the device then answers for
/// it); otherwise the `UnsupportedOperation` that lists the allowed operations, naming `device`.
std::optional<UnsupportedOperation> check_resource_access(
    const std::vector<client::ResourceEntry>& resources, std::string_view path,
    ResourceOperation operation, std::string_view device);

}  // namespace ovix::cli
