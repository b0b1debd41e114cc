#include "client/zenoh/bridge_pages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/bytes.hpp"

namespace ovix::client::zenoh {
namespace {

using test::byte_view;

std::string snapshot(const std::vector<std::string>& resources,
                     const std::vector<std::string>& nodes) {
  ZenohCapabilityResponse r;
  r.device_id = 2;
  r.firmware_version = "2.6.0";
  r.serial_number = "A.B.C";
  for (const auto& p : resources)
    r.resources.push_back({.path = p, .schema_id = 7, .can_get = true, .can_sub = true});
  for (const auto& n : nodes) r.nodes.push_back({n});
  return write_capability_response(r);
}

/// Every resource of the pages: (node type, relative path, resource id).
std::vector<std::tuple<int, std::string, int>> resources_of(const CapabilityReplies& pages) {
  std::vector<std::tuple<int, std::string, int>> out;
  for (const auto& page : pages.pages->node_types) {
    auto read = read_node_type_page(byte_view(page), kPageEncodingCompact);
    EXPECT_TRUE(read.has_value());
    if (!read) continue;
    for (const auto& t : read->node_types) {
      for (const auto& r : t.resources) out.emplace_back(t.type_id, r.path, r.resource_id);
    }
  }
  return out;
}

TEST(BridgePages, NodesAndRelativePaths) {
  auto pages = build_bridge_capability_pages(
      snapshot({"hand/thumb/joint", "hand", "handle", "/x/"}, {"hand", "/hand/thumb/", "/hand/"}));
  ASSERT_TRUE(pages.has_value()) << pages.error();
  ASSERT_TRUE(pages->pages.has_value());
  using R = std::tuple<int, std::string, int>;
  // Nodes: root 0, hand 1, hand/thumb 2 (the second "hand" is a duplicate).
  EXPECT_EQ(resources_of(*pages),
            (std::vector<R>{{0, "handle", 3}, {0, "x", 4}, {1, "", 2}, {2, "joint", 1}}));
  ASSERT_EQ(pages->pages->nodes.size(), 1u);
  auto nodes = read_node_page(byte_view(pages->pages->nodes[0]), kPageEncodingCompact);
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->nodes.size(), 3u);
  EXPECT_EQ(nodes->nodes[0].name, "/");
  EXPECT_EQ(nodes->nodes[2].name, "hand/thumb");
  EXPECT_EQ(nodes->nodes[2].node_id, 2);
  EXPECT_EQ(nodes->nodes[2].type_id, 2);
  EXPECT_EQ(pages->full, snapshot({"hand/thumb/joint", "hand", "handle", "/x/"},
                                  {"hand", "/hand/thumb/", "/hand/"}));
  EXPECT_EQ(pages->pages->summary,
            R"({"device_id":2,"firmware_version":"2.6.0","serial_number":"A.B.C","flag":2})");
}

TEST(BridgePages, PageCutsAndCounts) {
  std::vector<std::string> many;
  for (int i = 0; i < 130; ++i) many.push_back(fmt::format("hand/r{}", i));
  auto pages = build_bridge_capability_pages(snapshot(many, {"hand"}));
  ASSERT_TRUE(pages.has_value()) << pages.error();
  ASSERT_EQ(pages->pages->node_types.size(), 3u);
  std::vector<std::size_t> sizes;
  for (std::size_t k = 0; k < 3; ++k) {
    auto p = read_node_type_page(byte_view(pages->pages->node_types[k]), kPageEncodingCompact);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->current_index, k);
    EXPECT_EQ(p->total_count, 3);
    EXPECT_EQ(p->node_types.at(0).type_id, 1);
    sizes.push_back(p->node_types[0].resources.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 2}));

  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(fmt::format("n{}", i));
  auto two = build_bridge_capability_pages(snapshot({}, sixteen));  // 17 with the root
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->pages->nodes.size(), 2u);
  auto second = read_node_page(byte_view(two->pages->nodes[1]), kPageEncodingCompact);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->nodes.size(), 1u);
  EXPECT_EQ(second->total_count, 2);
  // No resource at all: one page with one empty entry of type 0.
  auto types = read_node_type_page(byte_view(two->pages->node_types.at(0)), kPageEncodingCompact);
  ASSERT_TRUE(types.has_value());
  ASSERT_EQ(types->node_types.size(), 1u);
  EXPECT_EQ(types->node_types[0].type_id, 0);
  EXPECT_TRUE(types->node_types[0].resources.empty());
}

TEST(BridgePages, LimitsThatMakeADeviceUnshareable) {
  std::vector<std::string> nodes;
  for (int i = 0; i < 255; ++i) nodes.push_back(fmt::format("n{}", i));
  EXPECT_TRUE(build_bridge_capability_pages(snapshot({}, nodes)).has_value());
  nodes.push_back("one-more");
  auto too_many = build_bridge_capability_pages(snapshot({}, nodes));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "Bridge capability node type ID 256 exceeds protocol maximum 255");

  struct Case {
    std::vector<std::string> resources, nodes;
    bool ok;
  };
  const Case cases[] = {
      {{std::string(32, 'r')}, {}, true},
      {{std::string(33, 'r')}, {}, false},
      {{}, {std::string(24, 'n')}, true},
      {{}, {std::string(25, 'n')}, false},
  };
  for (const Case& c : cases) {
    auto r = build_bridge_capability_pages(snapshot(c.resources, c.nodes));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error(), "Cannot share this device: a path is too long.");
    }
  }

  // The resource count is checked first: 65535 pass it (and then need too many pages).
  const auto with_resources = [](std::size_t n) {
    std::string json = R"({"resources":[)";
    for (std::size_t i = 0; i < n; ++i) json += i == 0 ? R"({"path":"r"})" : R"(,{"path":"r"})";
    return json + "]}";
  };
  auto at_max = build_bridge_capability_pages(with_resources(65535));
  ASSERT_FALSE(at_max.has_value());
  EXPECT_EQ(at_max.error(),
            "Bridge capability node type page count 1024 exceeds protocol maximum 255");
  auto over = build_bridge_capability_pages(with_resources(65536));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Bridge capability resource ID 65536 exceeds protocol maximum 65535");

  auto empty = build_bridge_capability_pages("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->full, "");
  EXPECT_FALSE(empty->pages.has_value());
  EXPECT_EQ(capability_page_lookup(*empty, "kind=summary"), std::optional<std::string>(""));
}

}  // namespace
}  // namespace ovix::client::zenoh
