#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "client/manager/capability_table.hpp"
#include "commands/common/device_kind.hpp"

namespace ovix::cli {

/// Whether the scanned device with `serial` may serve a doctor item. An item that names a
/// device kind ("ovix_glove", "ovix_hand_2", "ovix_hand") takes only devices whose serial
/// number has a device-kind row of exactly that name; then the wanted type and side filters
/// must pass (`device_matches_filters`).
bool item_candidate_matches(std::string_view serial, std::optional<std::string_view> item_kind,
                            std::optional<DeviceKind> wanted_type,
                            std::optional<HandSide> wanted_side);

/// The schema id of the first resource whose path equals `path` exactly, or none.
std::optional<std::uint16_t> schema_id_of_path(const std::vector<client::ResourceEntry>& resources,
                                               std::string_view path);

}  // namespace ovix::cli
