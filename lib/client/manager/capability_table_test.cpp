/*
 * Checks the path rules and the merging behind the capability table, along with the shared
 * description made from an entry. Small tables of literal inputs are run through the functions and
 * compared with exact results, including the order of entries. The merge test also reads the
 * captured log, since a dropped duplicate is reported there and leaves no trace in the table.
 */
#include "client/manager/capability_table.hpp"

#include <gtest/gtest.h>

#include "client/testing/log_capture.hpp"

namespace ovix::client {
namespace {

TEST(FindResourceNode, LongestSlashBoundedPrefixWins) {
  const std::vector<std::string> nodes{"glove", "glove/imu", "hand"};
  struct Row {
    const char* path;
    std::optional<std::size_t> node;
  };
  const Row rows[] = {
      {"glove/imu/raw", 1},  // P/Q/R goes to P/Q
      {"glove/imuX", 0},     // P/QR goes to P
      {"glove", 0},          // P itself
      {"glove/imu", 1},
      {"gloves", std::nullopt},     // P and more characters, no '/' after P
      {"Glove/imu", std::nullopt},  // letter case matters
      {"/glove", std::nullopt},     // nothing is trimmed
      {"", std::nullopt},
  };
  // Streaming the path names the failing row, as the two compared indexes alone would not.
  for (const Row& row : rows) EXPECT_EQ(find_resource_node(row.path, nodes), row.node) << row.path;
  // Both "a" entries match "a/b" with length 1, so index 2 replaces index 0.
  EXPECT_EQ(find_resource_node("a/b", {"a", "x", "a"}), 2u);  // the later of two equal paths
  EXPECT_EQ(find_resource_node("a/b", {}), std::nullopt);
}

// Builds a node type from (id, path) pairs; the braces below follow the field order of
// ResourceDescription, which puts the path first. Schema id 0, priority 2 and get access are
// fillers that the tests do not check.
NodeTypeDescription type(std::uint8_t id, std::vector<std::pair<std::uint16_t, std::string>> rs) {
  NodeTypeDescription t{id, {}};
  for (auto& [rid, path] : rs) t.resources.push_back({path, rid, 0, false, 2, kAccessGet});
  return t;
}

TEST(CapabilityTable, MergesTypesJoinsNodePathsAndFindsTheFirstEntry) {
  // Must exist before the build, because the lines it is asked about are written during it.
  testing::LogCapture log;
  auto table = build_capability_table(
      {type(1, {{1, "hw_version"}, {2, "/rate/request"}}), type(2, {{20, "imu"}}),
       type(1, {{2, "other"}, {3, "handedness"}})},  // type 1 again: id 2 is a duplicate
      {{"", 0, 1}, {"/glove", 1, 2}, {"spare", 2, 2}, {"ghost", 3, 9}});  // leading "/" removed
  std::vector<std::pair<std::string, std::uint16_t>> got;
  for (const auto& e : table.resources) got.emplace_back(e.path, e.node_id);
  // Order matters: nodes come in the order given, and within a node the resources follow the
  // merged type. "ghost" has type 9, which nobody describes, so it is absent.
  const std::vector<std::pair<std::string, std::uint16_t>> want{{"hw_version", 0},
                                                                {"rate/request", 0},
                                                                {"handedness", 0},
                                                                {"glove/imu", 1},
                                                                {"spare/imu", 2}};
  EXPECT_EQ(got, want);
  // Three descriptions go in and two types come out, type 1 first because it was seen first.
  ASSERT_EQ(table.node_types.size(), 2u);
  EXPECT_EQ(table.node_types[0].resources.size(), 3u);
  EXPECT_TRUE(log.has("capability dedup: type_id=1 dropped resource_id=0x0002 path='other' (dup)"));
  // The second description of type 1 brings ids 2 and 3 to the two already held; id 2 is dropped
  // and id 3 added, which makes three.
  EXPECT_TRUE(log.has("capability dedup: type_id=1 incoming=2 before=2 after=3 dropped=1"));

  const ResourceEntry* direct = find_capability_entry(table, "glove/imu");
  ASSERT_NE(direct, nullptr);
  // Compares addresses, so both spellings must reach the same element and not merely an equal one.
  EXPECT_EQ(direct, find_capability_entry(table, "/glove/imu"));
  EXPECT_EQ(direct->resource_id, 20);
  EXPECT_EQ(direct->encoding, PayloadEncoding::Postcard);
  EXPECT_EQ(find_capability_entry(table, "//glove/imu"), nullptr);  // one '/' only
  EXPECT_EQ(find_capability_entry(table, "ghost"), nullptr);

  // Two entries with one path: the earlier is found.
  CapabilityTable twice;
  twice.resources = {{.path = "x", .resource_id = 1}, {.path = "x", .resource_id = 2}};
  EXPECT_EQ(find_capability_entry(twice, "x")->resource_id, 1);
}

TEST(CapabilityEntryFromResource, CarriesPathSchemaAccessBitsAndInternalOnly) {
  struct Row {
    std::uint8_t access;
    bool get, set, sub, pub, exec;
  };
  // 0x1F sets all five access bits, 0x05 is 1 + 4 for get and subscribe, and 0x0A is 2 + 8 for set
  // and publish. 0xE0 sets only the three bits above them, which must grant nothing.
  const Row rows[] = {
      {0x1F, true, true, true, true, true},
      {0x05, true, false, true, false, false},
      {0xE0, false, false, false, false, false},
      {0x0A, false, true, false, true, false},
  };
  for (const Row& row : rows) {
    ResourceEntry e;
    e.path = "hand/joints";
    // The ids and the priority get values other than their defaults although the shared
    // description has no field for them.
    e.resource_id = 9;
    e.node_id = 4;
    e.schema_id = 0x0301;
    e.internal = true;
    e.encoding = PayloadEncoding::LeBytes;  // not consulted: the format is always "postcard"
    e.default_priority = 3;
    e.access = row.access;
    const ZenohCapabilityEntry c = capability_entry_from_resource(e);
    EXPECT_EQ(c.path, "hand/joints");
    EXPECT_EQ(c.schema_id, 0x0301);
    // The cast makes a failure print a number, as a std::uint8_t would be streamed as a character.
    EXPECT_EQ(c.can_get, row.get) << int(row.access);
    EXPECT_EQ(c.can_set, row.set) << int(row.access);
    EXPECT_EQ(c.can_sub, row.sub) << int(row.access);
    EXPECT_EQ(c.can_pub, row.pub) << int(row.access);
    EXPECT_EQ(c.can_exec, row.exec) << int(row.access);
    EXPECT_TRUE(c.internal);
    EXPECT_EQ(c.serde_format, "postcard");
    EXPECT_FALSE(c.json_schema.has_value());
  }
}

TEST(PayloadEncoding, CodesAreTheBytesOfTheCapabilityRecords) {
  struct Row {
    PayloadEncoding encoding;
    std::uint8_t code;
  };
  const Row rows[] = {
      {PayloadEncoding::Postcard, 0}, {PayloadEncoding::Json, 1}, {PayloadEncoding::LeBytes, 2}};
  // These numbers are part of the record format, so reordering the enumerators must fail here.
  for (const Row& row : rows) EXPECT_EQ(static_cast<std::uint8_t>(row.encoding), row.code);
  EXPECT_EQ(ResourceEntry{}.encoding, PayloadEncoding::Postcard);
}

}  // namespace
}  // namespace ovix::client
