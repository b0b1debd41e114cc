#include "base/text/float.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ovix::base::text {
namespace {

TEST(ShortestJson, DoubleLayouts) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {250.0, "250.0"},
      {-3.0, "-3.0"},
      {0.25, "0.25"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1e20, "1e20"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {9.5e-6, "9.5e-6"},
      {1.25e-5, "0.0000125"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {123456.789, "123456.789"},
      {-2.5e-5, "-0.000025"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_json(c.value), c.text) << c.text;
}

TEST(ShortestJson, FloatUsesItsOwnWidth) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-5f, "0.00001"},
      {1.5e-7f, "1.5e-7"},
      {0.3f, "0.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_json(c.value), c.text) << c.text;
}

TEST(ShortestJson, NonFiniteHasNoText) {
  std::string out = "x";
  EXPECT_FALSE(append_shortest(out, std::nan("")));
  EXPECT_FALSE(append_shortest(out, std::numeric_limits<float>::infinity()));
  EXPECT_EQ(out, "x");
  EXPECT_EQ(shortest_json(-std::numeric_limits<double>::infinity()), "null");
}

TEST(PlainAndDebug, Forms) {
  EXPECT_EQ(plain(1.0), "1");
  EXPECT_EQ(plain(0.1), "0.1");
  EXPECT_EQ(plain(1e20), "100000000000000000000");
  EXPECT_EQ(plain(1e-7), "0.0000001");
  EXPECT_EQ(plain(-0.0), "-0");
  EXPECT_EQ(plain(0.1f), "0.1");
  EXPECT_EQ(plain(std::nan("")), "NaN");
  EXPECT_EQ(plain(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(plain_with_point(1.0), "1.0");
  EXPECT_EQ(plain_with_point(1e20), "100000000000000000000.0");
  EXPECT_EQ(plain_with_point(2.5), "2.5");
  EXPECT_EQ(plain_with_point(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(debug(1.0), "1.0");
  EXPECT_EQ(debug(0.0), "0.0");
  EXPECT_EQ(debug(-0.0), "-0.0");
  EXPECT_EQ(debug(1e16), "1e16");
  EXPECT_EQ(debug(1.5e16), "1.5e16");
  EXPECT_EQ(debug(1e15), "1000000000000000.0");
  EXPECT_EQ(debug(0.0001), "0.0001");
  EXPECT_EQ(debug(1.5e-5), "1.5e-5");
  EXPECT_EQ(debug(-1e-7), "-1e-7");
  EXPECT_EQ(debug(0.1f), "0.1");
}

TEST(ShortestDecimal, DigitsAndExponent) {
  Decimal d = shortest_decimal(1200.0);
  EXPECT_EQ(std::string(d.digits, d.length), "12");
  EXPECT_EQ(d.exponent, 2);
  d = shortest_decimal(-0.0125f);
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(std::string(d.digits, d.length), "125");
  EXPECT_EQ(d.exponent, -4);
}

}  // namespace
}  // namespace ovix::base::text
