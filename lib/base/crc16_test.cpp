#include "base/crc16.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "base/crc16_internal.hpp"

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

TEST(Crc16Ibm3740, FoldingMatchesTableOnRandomInputs) {
  if (!internal::crc16_has_clmul()) GTEST_SKIP() << "this CPU has no carry-less multiply";
  std::mt19937 rng(12345);
  Bytes data(1500 + 15);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  // Every length up to a full frame, from start offsets that exercise unaligned loads, with
  // running values that include the initial one and 0.
  for (std::size_t n = 0; n <= 1500; ++n) {
    const std::size_t offset = n % 16;
    const std::uint16_t start = n % 3 == 0   ? 0xFFFF
                                : n % 3 == 1 ? 0
                                             : static_cast<std::uint16_t>(rng());
    const auto bytes = std::span(data).subspan(offset, n);
    ASSERT_EQ(internal::crc16_ibm3740_clmul(bytes, start),
              internal::crc16_ibm3740_table(bytes, start))
        << "length " << n << " offset " << offset << " start " << start;
  }
  // All zeros and all ones, where a wrong fold constant would still cancel out poorly.
  for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
    Bytes same(1480, fill);
    EXPECT_EQ(internal::crc16_ibm3740_clmul(same, 0xFFFF),
              internal::crc16_ibm3740_table(same, 0xFFFF));
  }
}

}  // namespace
}  // namespace ovix::base
