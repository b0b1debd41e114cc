/*
 * Runs validate_device_ipv4 over a table of texts with their expected error codes, then checks the
 * bytes of one accepted address.
 */
#include "core/address.hpp"

#include <gtest/gtest.h>

namespace ovix::core {
namespace {

TEST(ValidateDeviceIpv4, Table) {
  struct Row {
    std::string_view text;
    int code;  // 0: valid
  };
  const Row rows[] = {
      {"192.168.1.20", 0},
      {"192.168.1.20/24", 0},
      {"192.168.1.20/16", 10},
      {"192.168.1.20/", 10},
      {"192.168.1.0", 8},
      {"192.168.1.255", 9},
      {"0.0.0.0", 2},
      {"127.0.0.1", 4},
      {"169.254.3.4", 7},
      {"224.0.0.1", 5},
      {"239.255.255.250", 5},
      {"250.1.1.1", 6},
      {"255.1.1.1", 6},
      {"255.255.255.255", 3},
      {"1.2.3", 1},
      {"1.2.3.256", 1},
      {"1.2.3.4.5", 1},
      {"1..3.4", 1},
      {"1.2.3.x", 1},
      {"", 1},
      {"+10.0.0.1", 0},
      {"10.+0.0.+1", 0},
      {"10.0.0.+", 1},
      {"10.0.0.-1", 1},
      {"0.1.2.3", 0},
      {"010.0.0.1", 0},
      {" 10.0.0.1", 1},
  };
  for (const auto& row : rows) {
    auto result = validate_device_ipv4(row.text);
    if (row.code == 0) {
      EXPECT_TRUE(result) << row.text;
    } else {
      // ASSERT ends the whole test here, so error() is not read from a result that holds an
      // address.
      ASSERT_FALSE(result) << row.text;
      EXPECT_EQ(static_cast<int>(result.error()), row.code) << row.text;
    }
  }
}

TEST(ValidateDeviceIpv4, ReturnsBytesInTextOrder) {
  // The sign and the suffix must both be gone from the result.
  auto result = validate_device_ipv4("+10.1.2.3/24");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
}

}  // namespace
}  // namespace ovix::core
