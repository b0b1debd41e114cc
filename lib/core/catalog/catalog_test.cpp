/*
 * Checks the fault code catalogs of the hand and the glove and the component tables. Sample rows
 * pin particular names and texts, while check_catalog walks every row and compares its fields with
 * the digits of its code. Lookups are tried with known and unknown keys, since a miss shows up as
 * a null pointer, a fallback text or a label built from the id, depending on the function.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/catalog/components.hpp"
#include "core/catalog/fault_codes.hpp"

namespace ovix::core {
namespace {

std::string hand_name(std::uint16_t code) { return std::string(hand_fault_code_name(code)); }

std::string glove_name(std::uint16_t code) {
  // The glove lookup gives a null pointer for an unknown code. Mapping it to "none" lets the table
  // below hold hits and misses alike.
  const FaultCodeInfo* row = find_glove_fault_code(code);
  return row != nullptr ? std::string(row->name) : "none";
}

TEST(FaultCatalog, HandCodeNames) {
  const std::pair<std::uint16_t, std::string> rows[] = {
      {0x2102, "Overcurrent"},
      {0x0010, "Enc1CalibFailed"},
      {0x0009, "BootConfigUsingDefaults"},
      {0x0091, "HostLinkLossHigh"},
      {0x1081, "JointOffline"},
      {0x3211, "TransmissionSlip"},
      {0x0003, "Enc1BitRate"},
      {0x0000, "Unknown"},
      {0x000A, "Unknown"},
      {0x0018, "Unknown"},
      {0xFFFF, "Unknown"},
  };
  // The code is printed in decimal on failure: 0x2102 appears as 8450.
  for (const auto& [code, name] : rows) EXPECT_EQ(hand_name(code), name) << code;
  // The name function hides a miss behind "Unknown"; the row lookup must report it as null.
  EXPECT_EQ(find_hand_fault_code(0x000A), nullptr);
}

TEST(FaultCatalog, GloveCodes) {
  const std::pair<std::uint16_t, std::string> rows[] = {
      {0x0001, "TestWarning"},   {0x0003, "EmfConfidenceLow"},
      {0x2205, "EmfTxCoilOpen"}, {0x2207, "EmfDacFailed"},
      {0x2210, "HardwareFault"}, {0x0002, "none"},
      {0x2206, "none"},          {0x0000, "none"},
  };
  for (const auto& [code, name] : rows) EXPECT_EQ(glove_name(code), name) << code;
}

TEST(FaultCatalog, RowsCarryTheirFacts) {
  const FaultCodeInfo* soft = find_hand_fault_code(0x0017);
  // ASSERT stops the test before a null row is dereferenced; the lookups below do the same.
  ASSERT_NE(soft, nullptr);
  EXPECT_EQ(soft->name, "SoftLimitHit");
  EXPECT_EQ(soft->level, "Warning");
  EXPECT_EQ(soft->display_level, "yellow");
  EXPECT_EQ(soft->grade, 1);
  EXPECT_EQ(soft->title_en, "Joint moved past the soft limit");
  EXPECT_EQ(soft->title_zh, "关节实际越过软限位");

  const FaultCodeInfo* test = find_hand_fault_code(0x2001);
  ASSERT_NE(test, nullptr);
  EXPECT_TRUE(test->is_test);
  EXPECT_EQ(test->cause_en, "SDK test injection");

  const FaultCodeInfo* comm = find_hand_fault_code(0x1002);
  ASSERT_NE(comm, nullptr);
  EXPECT_TRUE(comm->escalation_tracked);
  EXPECT_EQ(comm->remedy_en,
            "Inspect the bus connection. The fault clears automatically after communication "
            "remains stable for one second; the hand must then be re-enabled.");

  const FaultCodeInfo* dropped = find_hand_fault_code(0x0093);
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->component, "sdk");
  EXPECT_EQ(dropped->remedy_zh, "回调里不做耗时操作，或降低数据流频率");

  const FaultCodeInfo* imu = find_glove_fault_code(0x0102);
  ASSERT_NE(imu, nullptr);
  EXPECT_EQ(imu->clear_policy, "ManualClear");
  EXPECT_EQ(imu->grade, 0);
  EXPECT_FALSE(imu->escalation_tracked);
  EXPECT_EQ(imu->cause_zh,
            "该 IMU 反复出现读取错误或无效帧，数据可能延迟或缺失。该状态会保持到被清除或重启。");
}

// The code scheme, and the row invariants, hold for every row of both catalogs.
void check_catalog(std::span<const FaultCodeInfo> rows, bool glove) {
  std::set<std::uint16_t> seen;
  for (const FaultCodeInfo& row : rows) {
    // insert reports false in second for a code already in the set, so a duplicate row fails here.
    EXPECT_TRUE(seen.insert(row.code).second) << row.code;
    // The top hex digit is the level and the next one the clear policy. For 0x2102 they are 2 and
    // 1: ImmediateStop for the hand (Error for the glove) and ManualClear.
    const unsigned level = row.code >> 12;
    const unsigned policy = (row.code >> 8) & 0xF;
    const char* levels[] = {"Warning", "DeferredStop", glove ? "Error" : "ImmediateStop", "Fatal"};
    const char* policies[] = {"AutoClear", "ManualClear", "NonClearable"};
    // Both digits are used as array indexes below, so a bad one has to leave the function first.
    // The remaining rows of that catalog then go unchecked.
    ASSERT_LT(level, 4u) << row.code;
    ASSERT_LT(policy, 3u) << row.code;
    EXPECT_EQ(row.level, levels[level]) << row.code;
    EXPECT_EQ(row.clear_policy, policies[policy]) << row.code;
    // The two low hex digits are read as decimal digits, so 0x0009 is followed by 0x0010. A row
    // with code 0x000A would fail here.
    EXPECT_LE(row.code & 0xF, 9u) << row.code;  // decimal serial
    EXPECT_LE((row.code >> 4) & 0xF, 9u) << row.code;
    EXPECT_EQ(row.is_test, row.audience == "test") << row.code;
    // Glove rows carry no grade and no escalation, so these two fields must keep their zero and
    // false values.
    if (glove) {
      EXPECT_EQ(row.grade, 0) << row.code;
      EXPECT_FALSE(row.escalation_tracked) << row.code;
    }
    EXPECT_LE(row.grade, 3) << row.code;
    for (std::string_view text :
         {row.name, row.title_en, row.cause_en, row.remedy_en, row.title_zh, row.cause_zh,
          row.remedy_zh, row.component, row.display_level, row.audience}) {
      EXPECT_FALSE(text.empty()) << row.code;
    }
  }
}

TEST(FaultCatalog, EveryRowFollowsTheCodeScheme) {
  // The exact sizes make an added or lost row fail, so these numbers change together with the
  // catalogs.
  EXPECT_EQ(hand_fault_codes().size(), 71u);
  EXPECT_EQ(glove_fault_codes().size(), 16u);
  check_catalog(hand_fault_codes(), false);
  check_catalog(glove_fault_codes(), true);
}

TEST(Components, HandComponentLookups) {
  const HandComponentInfo* tip = find_hand_component(5);
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->name, "F0S5");
  EXPECT_EQ(tip->kind, "fingertip");
  EXPECT_EQ(tip->audience, "internal");
  const HandComponentInfo* host = find_hand_component(99);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->name, "HOST");
  // Ids have gaps: 30 is unknown although 34 and 41 below are known, so an id is not a row index.
  EXPECT_EQ(find_hand_component(30), nullptr);
  EXPECT_EQ(find_hand_component(100), nullptr);
  EXPECT_EQ(hand_components().size(), 33u);

  // Joint names follow finger and segment: F<f>S<s> for id 5f + s.
  for (const HandComponentInfo& row : hand_components()) {
    // The name rule covers ids 1 to 25, five to a finger. Id 5 gives 4 / 5 = 0 and 4 % 5 + 1 = 5,
    // so F0S5; id 21 gives F4S1.
    if (row.id == 0 || row.id > 25) continue;
    EXPECT_EQ(row.name, fmt::format("F{}S{}", (row.id - 1) / 5, (row.id - 1) % 5 + 1));
  }

  EXPECT_EQ(hand_component_label(1), "thumb_cmc_flex");
  EXPECT_EQ(hand_component_label(34), "ring_finger_bus");
  // For an unknown id the label is built from the number, while the kind falls back to a fixed
  // word.
  EXPECT_EQ(hand_component_label(100), "component_100");
  EXPECT_EQ(hand_component_kind(41), "imu");
  EXPECT_EQ(hand_component_kind(100), "unknown");
}

TEST(Components, GloveModuleLookups) {
  const GloveModuleInfo* rx = find_glove_module(21);
  ASSERT_NE(rx, nullptr);
  EXPECT_EQ(rx->name, "EMF_RX_INDEX");
  EXPECT_EQ(rx->label, "Index EMF receiver");
  // Glove ids have gaps as well, and a miss is a null pointer.
  EXPECT_EQ(find_glove_module(3), nullptr);
  EXPECT_EQ(glove_modules().size(), 18u);
}

TEST(Components, FullCode) {
  EXPECT_EQ(full_code(kHandDeviceType, 5, 0x2104), "01-05-2104");
  // The component is printed in decimal, 21 and not 15, while the fault code keeps four hex digits
  // with leading zeros. Component 0 still takes two digits.
  EXPECT_EQ(full_code(kHandDeviceType, 21, 0x1081), "01-21-1081");
  EXPECT_EQ(full_code(kGloveDeviceType, 0, 0x0003), "11-00-0003");
  EXPECT_EQ(full_code(kHandDeviceType, 99, 0x0091), "01-99-0091");
}

}  // namespace
}  // namespace ovix::core
