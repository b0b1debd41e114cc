/*
 * Checks both listings against the running host, relying on the loopback interface because its
 * name, address and netmask are predictable.
 */
#include "platform/network_interfaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ovix::platform {
namespace {

// Every Linux host, container or network namespace has its loopback interface.
TEST(NetworkInterfaces, ListsTheLoopbackAddress) {
  auto list = list_ipv4_interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  auto lo = std::find_if(list->begin(), list->end(),
                         [](const auto& e) { return e.address == "127.0.0.1"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_EQ(lo->netmask, "255.0.0.0");
  // Loopback does not carry the broadcast flag, so the field keeps its empty default.
  EXPECT_TRUE(lo->broadcast.empty());
  for (const auto& e : *list) EXPECT_FALSE(e.address.empty()) << e.name;
}

TEST(NetworkInterfaces, NamesFromSysfsIncludeLoopback) {
  auto names = list_interface_names();
  ASSERT_TRUE(names.has_value());
  EXPECT_NE(std::find(names->begin(), names->end(), "lo"), names->end());
  // A root without the class directory must give an error, not an empty list.
  EXPECT_FALSE(list_interface_names("/nonexistent-sys").has_value());
}

}  // namespace
}  // namespace ovix::platform
