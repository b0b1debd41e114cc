/*
 * Compares encoded strings with literals, byte for byte.
 */
#include "base/text/percent.hpp"

#include <gtest/gtest.h>

namespace ovix::base {
namespace {

TEST(PercentEncode, KeepsUnreservedBytesAndEncodesTheRestInUpperCaseHex) {
  EXPECT_EQ(percent_encode("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(percent_encode(" +/:[]"), "%20%2B%2F%3A%5B%5D");
  EXPECT_EQ(percent_encode("\xc3\xa9"), "%C3%A9");
  // The explicit length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(percent_encode(std::string_view("\0", 1)), "%00");
  EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace ovix::base
