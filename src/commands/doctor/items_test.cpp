/*
 * Pins the table's order, lookup and derived columns, then both renderings of the list. A change
 * to an item's name, description or flags is expected to show up here.
 */
#include "commands/doctor/items.hpp"

#include <gtest/gtest.h>

#include "output/report.hpp"

namespace ovix::cli::doctor {
namespace {

TEST(DoctorItems, TableAndLookup) {
  const auto table = doctor_item_table();
  // Asserted, not just expected, because the lines below index the table.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].name, "default");
  EXPECT_EQ(device_column(table[0]), "all");
  EXPECT_TRUE(doctor_item_effects(table[0]).empty());
  const DoctorItem* thumb = find_doctor_item("thumb_opposition");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(device_column(*thumb), "ovix_hand_2");
  EXPECT_EQ(doctor_item_effects(*thumb),
            (std::vector<std::string>{"moves_device", "needs_operator"}));
  EXPECT_EQ(thumb->preconditions.size(), 4u);
  EXPECT_FALSE(find_doctor_item("Default"));  // exact names only
  EXPECT_FALSE(find_doctor_item(""));
}

TEST(DoctorItems, ListDocument) {
  // The whole string is compared, so key order counts, as does the missing "effects" key on the
  // default item.
  const auto json = report_text(OutputMode::Jsonl, doctor_item_list());
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"items":[{"item":"default","device":"all","description":"Environment, discovery, )"
      R"(and every read-only device check"},{"item":"thumb_opposition","device":"ovix_hand_2",)"
      R"("description":"Drive the thumb against each finger","effects":["moves_device",)"
      R"("needs_operator"]}]})");
  const std::string text = render_item_list_text(doctor_item_list().items);
  EXPECT_NE(text.find("Item"), std::string::npos);
  EXPECT_NE(text.find("Drive the thumb against each finger   ※ moves the device"),
            std::string::npos);
  // The default item's description ends in "check", so this text would appear if its row had been
  // given the motion marker.
  EXPECT_EQ(text.find("check   ※"), std::string::npos);
}

}  // namespace
}  // namespace ovix::cli::doctor
