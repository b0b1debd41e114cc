#pragma once

// The doctor's items: the static table of what `ovix doctor <item>` can run, and the
// `doctor --list` document built from it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/write.hpp"
#include "doctor/check_result.hpp"

namespace ovix::cli::doctor {

/// One entry of the item table.
struct DoctorItem {
  std::optional<std::string_view> device;  ///< a device type id, or any connected device
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> preconditions;
  std::vector<ovix::doctor::CheckLayer> layers;
  bool moves_device = false;
  bool needs_operator = false;
  bool device_unknown = false;  ///< the device column says "unknown" (else "all") without `device`
  bool runs_alone = false;      ///< runs on one chosen device only
  bool exclusive_session = false;
};

/// The table, built once and checked (a broken table is a crash): "default" and
/// "thumb_opposition", in that order.
std::span<const DoctorItem> doctor_item_table();

/// The item named exactly `name`.
const DoctorItem* find_doctor_item(std::string_view name);

/// "moves_device", then "needs_operator", as they apply.
std::vector<std::string> doctor_item_effects(const DoctorItem& item);

/// The device type id, else "unknown" or "all".
std::string device_column(const DoctorItem& item);

struct ItemListRow {
  std::string item;
  std::string device;
  std::string description;
  std::vector<std::string> effects;  ///< left out of the document when empty
};

/// The `doctor --list` document.
struct ItemListReport {
  std::vector<ItemListRow> items;
};

/// One row per table item, in table order.
ItemListReport doctor_item_list();

void write_json(base::json::Writer& writer, const ItemListReport& report);
/// The table "Item", "Device", "Description" (`render_item_list_text`).
std::string human_text(const ItemListReport& report);
std::string render_item_list_text(const std::vector<ItemListRow>& rows);

}  // namespace ovix::cli::doctor
