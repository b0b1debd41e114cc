/*
 * Builds the item table on first use, checks it, and serves lookups and the list document from it.
 * The listing copies each item into a row of owned strings with the device column and effect words
 * already worked out, and the JSON and text writers read those rows, not the table. Lookup results
 * point into the static table, so callers hold references to shared, constant data.
 */
#include "commands/doctor/items.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/crash.hpp"
#include "cli/table.hpp"
#include "commands/common/device_kind.hpp"
#include "output/style.hpp"

namespace ovix::cli::doctor {
namespace {

using ovix::doctor::CheckLayer;

std::vector<DoctorItem> build_table() {
  const DeviceKindInfo* hand2 = nullptr;
  for (const auto& kind : kDeviceKinds) {
    if (kind.name == "ovix_hand_2") hand2 = &kind;
  }
  // This has to come before the table is built, because the second item reads `hand2->name`.
  if (!hand2) base::crash("ovix_hand_2 must be present in the device registry");
  // Fields are filled by position: the trailing flags follow the declaration order in
  // `DoctorItem`, so a bool inserted among them there shifts the meaning of these values without a
  // compile error.
  std::vector<DoctorItem> items = {
      {std::nullopt,
       "default",
       "Environment, discovery, and every read-only device check",
       {},
       {CheckLayer::Env, CheckLayer::Access, CheckLayer::Device}},
      {hand2->name,
       "thumb_opposition",
       "Drive the thumb against each finger",
       {"Stand the hand upright on a stable surface.",
        "Keep enough clearance around the hand for full finger motion.",
        "Keep the emergency stop within reach.", "Close other programs using the device."},
       {},
       true,
       true,
       true,
       true,
       true},
  };
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (item.name.empty()) base::crash(fmt::format("item #{} has an empty name", i));
    if (!names.insert(item.name).second) {
      base::crash(fmt::format("duplicate item name '{}'", item.name));
    }
    // Both sides are bools, so this crashes when they disagree: a moving item with four
    // preconditions gives true != true and passes, while a moving item with none gives true !=
    // false.
    if (item.moves_device != !item.preconditions.empty()) {
      base::crash(fmt::format(
          "item '{}' must declare preconditions exactly when it moves the device", item.name));
    }
  }
  return items;
}

}  // namespace

std::span<const DoctorItem> doctor_item_table() {
  // Initialised once even when threads race here; a broken table therefore crashes at the first
  // lookup or listing.
  static const std::vector<DoctorItem> table = build_table();
  return table;
}

const DoctorItem* find_doctor_item(std::string_view name) {
  for (const auto& item : doctor_item_table()) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

std::vector<std::string> doctor_item_effects(const DoctorItem& item) {
  std::vector<std::string> out;
  if (item.moves_device) out.emplace_back("moves_device");
  if (item.needs_operator) out.emplace_back("needs_operator");
  return out;
}

std::string device_column(const DoctorItem& item) {
  // A set `device` wins over `device_unknown`: thumb_opposition has both and shows "ovix_hand_2".
  if (item.device) return std::string(*item.device);
  return item.device_unknown ? "unknown" : "all";
}

ItemListReport doctor_item_list() {
  ItemListReport report;
  for (const auto& item : doctor_item_table()) {
    report.items.push_back({std::string(item.name), device_column(item),
                            std::string(item.description), doctor_item_effects(item)});
  }
  return report;
}

void write_json(base::json::Writer& w, const ItemListReport& report) {
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& row : report.items) {
    w.begin_object();
    w.key("item");
    w.string(row.item);
    w.key("device");
    w.string(row.device);
    w.key("description");
    w.string(row.description);
    if (!row.effects.empty()) {
      w.key("effects");
      w.begin_array();
      for (const auto& e : row.effects) w.string(e);
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string render_item_list_text(const std::vector<ItemListRow>& rows) {
  Table table = new_table();
  table.set_header({style_bold("Item"), style_bold("Device"), style_bold("Description")});
  for (const auto& row : rows) {
    std::string description = row.description;
    // Matches the word written by `doctor_item_effects`; a spelling changed in one place alone
    // drops the marker from the text without any error.
    if (std::find(row.effects.begin(), row.effects.end(), "moves_device") != row.effects.end()) {
      description += "   ※ moves the device";
    }
    table.add_row({row.item, row.device, description});
  }
  return table.render();
}

std::string human_text(const ItemListReport& report) { return render_item_list_text(report.items); }

}  // namespace ovix::cli::doctor
