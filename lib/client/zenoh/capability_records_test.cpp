#include "client/zenoh/capability_records.hpp"

#include <gtest/gtest.h>

#include "client/testing/log_capture.hpp"
#include "core/capability.hpp"
#include "support/bytes.hpp"

namespace ovix::client::zenoh {
namespace {

using Capture = ::ovix::client::testing::LogCapture;

using test::byte_view;

TEST(CapabilityRecords, WritesOnlyThePresentFieldsInOrder) {
  ZenohCapabilityResponse bare;
  bare.device_id = 2;
  bare.firmware_version = "2.6.1";
  bare.serial_number = "AB.1";
  EXPECT_EQ(write_capability_response(bare),
            R"({"device_id":2,"firmware_version":"2.6.1","serial_number":"AB.1"})");
  ZenohCapabilityResponse summary = bare;
  summary.flag = kPageEncodingCompact;
  EXPECT_EQ(write_capability_response(summary),
            R"({"device_id":2,"firmware_version":"2.6.1","serial_number":"AB.1","flag":2})");

  ZenohCapabilityResponse full = bare;
  ZenohCapabilityEntry e;
  e.path = "joint/\"q\"";
  e.schema_id = 40;
  e.can_get = true;
  e.can_sub = true;
  e.serde_format = "postcard";
  full.resources.push_back(e);
  full.nodes.push_back({"joint"});
  const std::string written = write_capability_response(full);
  EXPECT_EQ(written,
            R"({"device_id":2,"firmware_version":"2.6.1","serial_number":"AB.1","resources":[)"
            R"({"path":"joint/\"q\"","schema_id":40,"can_get":true,"can_set":false,"can_sub":true,)"
            R"("can_pub":false,"can_exec":false,"internal":false,"serde_format":"postcard",)"
            R"("json_schema":null}],"nodes":[{"path":"joint"}]})");
  auto back = read_capability_response(written);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(CapabilityRecords, ReadingRulesAndErrors) {
  struct Case {
    std::string_view json;
    std::string_view error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"resources":[{"path":"a"}]})", ""},
      {R"({"resources":[{"schema_id":1}]})", "missing field `path`"},
      {R"({"resources":[{"path":"a","serde_format":"json","encoding":"json"}]})",
       "duplicate field `serde_format`"},
      {R"({"device_id":1,"device_id":2})", "duplicate field `device_id`"},
      {R"({"device_id":65536})", "invalid value"},
      {R"({"flag":256})", "invalid value"},
      {R"({"unknown":{"deep":[1,2]},"serial_number":"S"})", ""},
      {R"({"unknown":1,"unknown":2,"serial_number":"S"})", ""},  // only known fields count
      {R"([3,"fw","S",null,2])", ""},
      {R"({"serial_number":"S"} x)", "trailing characters"},
      {R"("text")", "invalid type"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    auto r = read_capability_response(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json << ": " << r.error();
    }
  }
  auto only_path = read_capability_response(R"({"resources":[{"path":"a"}]})");
  ASSERT_TRUE(only_path.has_value());
  EXPECT_EQ(only_path->resources.at(0), ZenohCapabilityEntry{.path = "a"});
  auto encoding_key = read_capability_response(R"({"resources":[{"path":"a","encoding":"json"}]})");
  ASSERT_TRUE(encoding_key.has_value());
  EXPECT_EQ(encoding_key->resources.at(0).serde_format, "json");
  auto array_form = read_capability_response(R"([3,"fw","S",null,2])");
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->device_id, 3);
  EXPECT_EQ(array_form->serial_number, "S");
  EXPECT_FALSE(array_form->uptime_s.has_value());
  EXPECT_EQ(array_form->flag, std::optional<std::uint8_t>(2));
}

TEST(CapabilityRecords, JsonPagesDefaultsAndRequiredFields) {
  auto types = read_node_type_page(
      byte_view(
          R"({"current_index":1,"total_count":3,"node_types":[{"type_id":4,"resources":[)"
          R"({"resource_id":9,"path":"pos"},{"resource_id":10,"path":"x","default_priority":7}]}]})"),
      kPageEncodingJson);
  ASSERT_TRUE(types.has_value()) << types.error();
  EXPECT_EQ(types->current_index, 1);
  EXPECT_EQ(types->total_count, 3);
  ASSERT_EQ(types->node_types.at(0).resources.size(), 2u);
  EXPECT_EQ(types->node_types[0].resources[0].priority, 2);  // absent
  EXPECT_EQ(types->node_types[0].resources[1].priority, 2);  // 7 is no priority code
  auto no_id = read_node_type_page(
      byte_view(R"({"node_types":[{"type_id":1,"resources":[{"path":"p"}]}]})"), kPageEncodingJson);
  ASSERT_FALSE(no_id.has_value());
  EXPECT_NE(no_id.error().find("missing field `resource_id`"), std::string::npos);
  auto no_type =
      read_node_page(byte_view(R"({"nodes":[{"node_id":1,"path":"p"}]})"), kPageEncodingJson);
  ASSERT_FALSE(no_type.has_value());
  EXPECT_NE(no_type.error().find("missing field `type_id`"), std::string::npos);
}

std::vector<std::uint8_t> node_page_of(std::size_t nodes, std::size_t path_len) {
  // Built by hand: our own encoder refuses a page over the limits.
  std::vector<std::uint8_t> out = {0, 1, 0, static_cast<std::uint8_t>(nodes)};
  for (std::size_t i = 0; i < nodes; ++i) {
    out.push_back(static_cast<std::uint8_t>(i));
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(path_len));
    out.insert(out.end(), path_len, 'n');
  }
  return out;
}

std::vector<std::uint8_t> type_page_with_path(std::size_t path_len) {
  std::vector<std::uint8_t> out = {
      0, 1, 0, 1, /*type*/ 3, /*resources*/ 1, /*id*/ 5, static_cast<std::uint8_t>(path_len)};
  out.insert(out.end(), path_len, 'r');
  for (std::uint8_t b : {1, 40, 2, 0}) out.push_back(b);  // access, schema, priority, internal
  return out;
}

TEST(CapabilityRecords, CompactPageLimits) {
  EXPECT_TRUE(read_node_page(node_page_of(16, 3), kPageEncodingCompact).has_value());
  EXPECT_FALSE(read_node_page(node_page_of(17, 3), kPageEncodingCompact).has_value());
  EXPECT_TRUE(read_node_page(node_page_of(1, 24), kPageEncodingCompact).has_value());
  EXPECT_FALSE(read_node_page(node_page_of(1, 25), kPageEncodingCompact).has_value());
  auto at_limit = read_node_type_page(type_page_with_path(32), kPageEncodingCompact);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->node_types.at(0).resources.at(0).path, std::string(32, 'r'));
  EXPECT_EQ(at_limit->node_types[0].resources[0].schema_id, 40);
  EXPECT_FALSE(read_node_type_page(type_page_with_path(33), kPageEncodingCompact).has_value());
  auto cut = type_page_with_path(4);
  cut.pop_back();
  EXPECT_FALSE(read_node_type_page(cut, kPageEncodingCompact).has_value());
}

TEST(CapabilityRecords, EncodingsByFormatText) {
  struct Case {
    std::string_view format;
    PayloadEncoding encoding;
    bool warns;
  };
  const Case cases[] = {
      {"JSON", PayloadEncoding::Json, false},        {"Json", PayloadEncoding::Json, false},
      {"LE_BYTES", PayloadEncoding::LeBytes, false}, {"postcard", PayloadEncoding::Postcard, false},
      {"", PayloadEncoding::Postcard, false},        {"cbor", PayloadEncoding::Postcard, true}};
  for (const Case& c : cases) {
    Capture log;
    EXPECT_EQ(payload_encoding_from_format(c.format), c.encoding) << c.format;
    EXPECT_EQ(log.has(fmt::format("Unknown data format '{}', defaulting to Postcard", c.format)),
              c.warns)
        << c.format;
  }
  EXPECT_EQ(resolve_schema_and_encoding("joint_command", 17, "json"),
            (SchemaAndEncoding{314, PayloadEncoding::LeBytes}));
  EXPECT_EQ(resolve_schema_and_encoding("joint_command", 20, "json"),
            (SchemaAndEncoding{20, PayloadEncoding::Json}));
  EXPECT_EQ(resolve_schema_and_encoding("hand/joint_command", 17, std::nullopt),
            (SchemaAndEncoding{17, PayloadEncoding::Postcard}));
}

TEST(CapabilityRecords, MergeTakesTheFirstHeaderAndEveryList) {
  auto merged = merge_capability_replies(
      {R"({"resources":[{"path":"a"}]})",
       R"({"serial_number":"S2","firmware_version":"1.0","resources":[{"path":"b"}],"nodes":[{"path":"n"}]})"});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(merged->serial_number, "S2");
  EXPECT_EQ(merged->firmware_version, "1.0");
  ASSERT_EQ(merged->resources.size(), 2u);
  EXPECT_EQ(merged->resources[0].path, "a");
  EXPECT_EQ(merged->resources[1].path, "b");
  EXPECT_EQ(merged->nodes.size(), 1u);

  auto none = merge_capability_replies({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Zenoh capability response had no pages");
  auto bad = merge_capability_replies({R"({"serial_number":"S"})", "not json"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Failed to parse capability page: ")) << bad.error();
}

TEST(CapabilityRecords, TableFromTheFullResponse) {
  std::vector<ZenohCapabilityEntry> resources = {
      {.path = "/hand/joint/states", .can_get = true, .can_sub = true},
      {.path = "glove", .can_set = true},
      {.path = "other/x", .can_exec = true},
      {.path = "joint_command", .schema_id = 17, .can_pub = true, .serde_format = "json"},
  };
  auto table = build_capability_table_from_response(resources, {{"/hand"}, {"glove"}});
  ASSERT_EQ(table.resources.size(), 4u);
  EXPECT_EQ(table.resources[0].path, "hand/joint/states");
  EXPECT_EQ(table.resources[0].node_id, 1);
  EXPECT_EQ(table.resources[0].access, kAccessGet | kAccessSub);
  EXPECT_EQ(table.resources[0].default_priority, 2);
  EXPECT_EQ(table.resources[1].node_id, 2);
  EXPECT_EQ(table.resources[2].node_id, 0);
  EXPECT_EQ(table.resources[3].schema_id, 314);
  EXPECT_EQ(table.resources[3].encoding, PayloadEncoding::LeBytes);
  EXPECT_EQ(table.path_index.at("glove"), 2);
  ASSERT_EQ(table.nodes.size(), 2u);
  EXPECT_EQ(table.nodes[0].name, "hand");
  EXPECT_NE(find_capability_entry(table, "/hand/joint/states"), nullptr);
  EXPECT_EQ(find_capability_entry(table, "//hand/joint/states"), nullptr);
}

}  // namespace
}  // namespace ovix::client::zenoh
