/*
 * Tries whole addresses, including both ends of the range, and near misses that must give no
 * value.
 */
#include "base/text/ipv4.hpp"

#include <gtest/gtest.h>

namespace ovix::base {
namespace {

TEST(ParseIpv4, DottedQuadsOnly) {
  using A = std::array<std::uint8_t, 4>;
  EXPECT_EQ(parse_ipv4("192.168.1.20"), (A{192, 168, 1, 20}));
  EXPECT_EQ(parse_ipv4("0.0.0.0"), (A{0, 0, 0, 0}));
  EXPECT_EQ(parse_ipv4("255.255.255.255"), (A{255, 255, 255, 255}));
  // "1.2.3.1000" fails on its leftover fourth digit, "1..2.3" on a part without digits.
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.04", "1..2.3",
        " 1.2.3.4", "1.2.3.4 ", "1.2.3.4/24", "1.2.3.4:80", "+1.2.3.4", "1.2.3.1000", "a.b.c.d"}) {
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace ovix::base
