// The firmware actions' optional parameters: the value when its type and bytes hold, nothing
// (with the warning) when they do not, nothing and no record when it is absent.

#include "sdk/upgrade/upgrade_params.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/testing/log_capture.hpp"
#include "core/compact/compact.hpp"

namespace ovix::sdk {
namespace {

ActionParams one(const std::string& name, std::uint16_t schema, std::vector<std::uint8_t> bytes) {
  ActionParams params;
  params.emplace(name, ActionParamValue{schema, std::move(bytes)});
  return params;
}

std::string warning(const std::string& name, const std::string& type) {
  return "upgrade: param '" + name + "' present but type mismatch (expected " + type + "), ignored";
}

TEST(OptionalActionParam, ReadsEachTypeOrWarnsAndIgnores) {
  const auto u32_id = core::schema_id_of<std::uint32_t>;
  const auto u16_id = core::schema_id_of<std::uint16_t>;
  const auto bool_id = core::schema_id_of<bool>;
  ASSERT_EQ(u32_id, 3);
  ASSERT_EQ(u16_id, 2);
  ASSERT_EQ(bool_id, 11);
  struct U32Case {
    ActionParams params;
    std::optional<std::uint32_t> value;
    bool warns;
  };
  const std::vector<U32Case> u32_cases = {
      {one("slave_bitmap", u32_id, {0xEF, 0xFB, 0xDE, 0x07}), 0x00F7BDEF, false},
      {one("slave_bitmap", u32_id, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 0xFFFFFFFF, false},
      {one("slave_bitmap", u32_id, {0x21, 0x99}), 0x21, false},  // bytes after are ignored
      {one("slave_bitmap", u32_id, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}), std::nullopt,
       true},  // over 32 bits
      {one("slave_bitmap", u32_id, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), std::nullopt, true},
      {one("slave_bitmap", u32_id, {}), std::nullopt, true},
      {one("slave_bitmap", 4, core::compact_to_bytes(std::uint64_t{5})), std::nullopt,
       true},                                                   // a u64
      {one("Slave_Bitmap", u32_id, {5}), std::nullopt, false},  // names match exactly
      {{}, std::nullopt, false},
  };
  for (const auto& c : u32_cases) {
    client::testing::LogCapture logs;
    EXPECT_EQ(optional_action_param<std::uint32_t>(c.params, "slave_bitmap", "u32"), c.value);
    EXPECT_EQ(logs.has(warning("slave_bitmap", "u32")), c.warns) << logs.all();
    if (!c.warns) {
      EXPECT_TRUE(logs.messages().empty()) << logs.all();
    }
  }

  struct U16Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint16_t> value;
  };
  const std::vector<U16Case> u16_cases = {{{0x02}, 2},
                                          {{0xFF, 0xFF, 0x03}, 0xFFFF},
                                          {{0xFF, 0xFF, 0x04}, std::nullopt},
                                          {{0xFF, 0xFF, 0xFF, 0x01}, std::nullopt}};
  for (const auto& c : u16_cases) {
    client::testing::LogCapture logs;
    EXPECT_EQ(optional_action_param<std::uint16_t>(one("device_type", u16_id, c.bytes),
                                                   "device_type", "u16"),
              c.value);
    EXPECT_EQ(logs.has(warning("device_type", "u16")), !c.value) << logs.all();
  }

  struct BoolCase {
    std::uint16_t schema;
    std::vector<std::uint8_t> bytes;
    std::optional<bool> value;
  };
  const std::vector<BoolCase> bool_cases = {{bool_id, {0}, false},
                                            {bool_id, {1}, true},
                                            {bool_id, {2}, std::nullopt},
                                            {u32_id, {1}, std::nullopt}};
  for (const auto& c : bool_cases) {
    client::testing::LogCapture logs;
    EXPECT_EQ(
        optional_action_param<bool>(one("upgrade_self", c.schema, c.bytes), "upgrade_self", "bool"),
        c.value);
    EXPECT_EQ(logs.has(warning("upgrade_self", "bool")), !c.value) << logs.all();
  }
}

}  // namespace
}  // namespace ovix::sdk
