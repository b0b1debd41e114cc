#include "client/zenoh/keys.hpp"

#include <gtest/gtest.h>

namespace ovix::client::zenoh {
namespace {

TEST(ZenohKeys, DeviceKeysFollowTheSerialNumber) {
  const std::string d = device_key_id("AB.12.3");
  EXPECT_EQ(d, "AB_12_3");
  EXPECT_EQ(device_key_id("no-dots_here"), "no-dots_here");
  EXPECT_EQ(alive_key(d), "ovix/AB_12_3/@alive");
  EXPECT_EQ(capability_key(d), "ovix/AB_12_3/@capability");
  EXPECT_EQ(status_key(d), "ovix/AB_12_3/@status");
  EXPECT_EQ(time_sync_key(d), "ovix/AB_12_3/@time_sync");
  EXPECT_EQ(node_wildcard_key(d), "ovix/AB_12_3/@node/*");
  EXPECT_EQ(node_key(d, 12), "ovix/AB_12_3/@node/12");
}

TEST(ZenohKeys, ResourceKeysLoseLeadingSlashesOnly) {
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"/joint/states", "ovix/d/joint/states"},
      {"joint/states", "ovix/d/joint/states"},
      {"//x", "ovix/d/x"},
      {"rate/request", "ovix/d/rate/request"},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_key("d", c.path), c.key) << c.path;
}

TEST(ZenohKeys, DeviceIdComesOnlyFromAnExactAliveKey) {
  const struct {
    const char* key;
    std::optional<std::string> id;
  } cases[] = {
      {"ovix/AB_12_3/@alive", "AB_12_3"}, {"ovix/X/@alive/extra", std::nullopt},
      {"other/X/@alive", std::nullopt},   {"ovix/X/@status", std::nullopt},
      {"ovix/@alive", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_id_from_alive_key(c.key), c.id) << c.key;
}

TEST(ZenohKeys, NodeNumbersParseStrictly) {
  const struct {
    const char* key;
    std::optional<std::uint32_t> n;
  } cases[] = {
      {"ovix/X/@node/+7", 7u},
      {"ovix/Y/@node/3", 3u},
      {"ovix/X/@node/4294967295", 4294967295u},
      {"ovix/X/@node/-7", std::nullopt},
      {"ovix/X/@node/7a", std::nullopt},
      {"ovix/X/@node/4294967296", std::nullopt},
      {"ovix/X/@node", std::nullopt},
      {"ovix/X/@node/+", std::nullopt},
      {"ovix/X/@node/", std::nullopt},
      {"ovix/X/@nodes/1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(node_number_from_key(c.key), c.n) << c.key;
}

TEST(ZenohKeys, NewcomerTakesOneMoreThanTheHighestNode) {
  EXPECT_EQ(next_node_number({}), 1u);
  EXPECT_EQ(next_node_number({"ovix/d/@node/1", "ovix/d/@node/4"}), 5u);
  EXPECT_EQ(next_node_number({"ovix/d/@node/7", "ovix/d/@node/3", "ovix/d/@node/9"}), 10u);
  EXPECT_EQ(next_node_number({"ovix/d/@node/x", "garbage"}), 1u);
  EXPECT_EQ(next_node_number({"ovix/d/@node/4294967295"}), std::nullopt);
}

TEST(ZenohKeys, SelectorParametersTakeTheFirstExactName) {
  EXPECT_EQ(selector_parameter("kind=nodes&index=2", "index"), "2");
  EXPECT_EQ(selector_parameter("kind=a&kind=b", "kind"), "a");
  EXPECT_EQ(selector_parameter("kind&index=1", "kind"), "");
  EXPECT_EQ(selector_parameter("kinds=a", "kind"), std::nullopt);
  EXPECT_EQ(selector_parameter("a=b=c", "a"), "b=c");
  EXPECT_EQ(selector_parameter("", "kind"), std::nullopt);
}

TEST(ZenohKeys, CapabilityPagesByKindAndIndex) {
  CapabilityReplies replies{"FULL", CapabilityReplies::Pages{"SUM", {"T0"}, {"N0", "N1"}}};
  const struct {
    const char* params;
    std::optional<std::string> payload;
  } cases[] = {
      {"", "FULL"},
      {"kind=nodes&index=2", std::nullopt},
      {"kind=nodes", "N0"},
      {"kind=nodes&index=+1", "N1"},
      {"kind=summary&index=9", "SUM"},
      {"index=1", std::nullopt},
      {"kind=node_types&index=abc", "T0"},
      {"kind=node_types&index=18446744073709551616", "T0"},
      {"kind=Summary", std::nullopt},
      {"kind=other", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capability_page_lookup(replies, c.params), c.payload) << c.params;
  }
  CapabilityReplies unpaged{"FULL", std::nullopt};
  EXPECT_EQ(capability_page_lookup(unpaged, "kind=nodes&index=5"), "FULL");
}

}  // namespace
}  // namespace ovix::client::zenoh
