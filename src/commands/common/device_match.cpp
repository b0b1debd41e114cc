/*
 * Decides whether a scanned device fits an item, and looks up a schema id by path. An item's kind
 * is checked first, and the general filters have the last word.
 */
#include "commands/common/device_match.hpp"

namespace ovix::cli {

bool item_candidate_matches(std::string_view serial, std::optional<std::string_view> item_kind,
                            std::optional<DeviceKind> wanted_type,
                            std::optional<HandSide> wanted_side) {
  if (item_kind) {
    // A name outside the table, such as "tactile", is no limit on the device: the serial is then
    // not compared with it, and only the filters decide.
    bool names_kind = false;
    for (const DeviceKindInfo& row : kDeviceKinds)
      names_kind = names_kind || row.name == *item_kind;
    if (names_kind) {
      const DeviceKindInfo* row = device_kind_for_serial(serial);
      if (row == nullptr || row->name != *item_kind) return false;
    }
  }
  return device_matches_filters(serial, wanted_side, wanted_type);
}

std::optional<std::uint16_t> schema_id_of_path(const std::vector<client::ResourceEntry>& resources,
                                               std::string_view path) {
  for (const client::ResourceEntry& r : resources) {
    if (r.path == path) return r.schema_id;
  }
  return std::nullopt;
}

}  // namespace ovix::cli
