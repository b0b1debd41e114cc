#include "base/crc16.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace ovix::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Crc16Ibm3740, CheckValues) {
  EXPECT_EQ(crc16_ibm3740(ascii("123456789")), 0x29B1);
  EXPECT_EQ(crc16_ibm3740({}), 0xFFFF);
  // Continuing from an earlier result gives the CRC of the whole input.
  EXPECT_EQ(crc16_ibm3740(ascii("6789"), crc16_ibm3740(ascii("12345"))), 0x29B1);
}

TEST(Crc16Ibm3740, SlicedTableMatchesBitwiseDefinition) {
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 17);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 999u, 1000u}) {
    std::uint16_t expected = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
      expected ^= static_cast<std::uint16_t>(data[i] << 8);
      for (int bit = 0; bit < 8; ++bit) {
        expected = static_cast<std::uint16_t>(expected & 0x8000 ? (expected << 1) ^ 0x1021
                                                                : expected << 1);
      }
    }
    EXPECT_EQ(crc16_ibm3740(std::span(data).first(n)), expected) << n;
  }
}

}  // namespace
}  // namespace ovix::base
