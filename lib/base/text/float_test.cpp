/*
 * Checks each text form against tables of expected strings, then checks the JSON form on many
 * generated values. The tables pin the points where a layout switches between plain and exponent
 * form. The generated values have no expected text; `expect_consistent_layout` instead derives
 * what must hold from `shortest_decimal` and from reading the text back. The random generator has
 * a fixed seed, so each run sees the same values.
 */
#include "base/text/float.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

namespace ovix::base::text {
namespace {

// The rows on both sides of a switch matter most: 1e-5 is plain but 9.5e-6 is not, and
// 1234567890123456.0 is plain while 1e16 is not. 12345678901234567 has no exact double, so the
// digits of its neighbour ending in 68 appear.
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
      {1e20, "1e+20"},
      {2.5e20, "2.5e+20"},
      {1e-300, "1e-300"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {9.5e-6, "9.5e-6"},
      {1.25e-5, "0.0000125"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1.5e13, "15000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {123456.789, "123456.789"},
      {-2.5e-5, "-0.000025"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_json(c.value), c.text) << c.text;
}

// Widened to double, 0.1f would print as 0.10000000149011612. The plain range also differs from
// that of double: 1e-6f is still plain, and 1e13f already has an exponent.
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
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {-1e13f, "-1e+13"},
      {1e-6f, "0.000001"},
      {-1e-6f, "-0.000001"},
      {1e-7f, "1e-7"},
      {1.25e-6f, "0.00000125"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-5f, "0.00001"},
      {1.5e-7f, "1.5e-7"},
      {0.3f, "0.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_json(c.value), c.text) << c.text;
}

TEST(ShortestJson, NonFiniteHasNoText) {
  // Starts non-empty to show that a refused value neither appends to the text nor clears it.
  std::string out = "x";
  EXPECT_FALSE(append_shortest(out, std::nan("")));
  EXPECT_FALSE(append_shortest(out, std::numeric_limits<float>::infinity()));
  EXPECT_EQ(out, "x");
  EXPECT_EQ(shortest_json(-std::numeric_limits<double>::infinity()), "null");
}

// The same value can read differently in each form: 1e20 is all digits in `plain`, gains ".0" in
// `plain_with_point`, and is "1e20" in a message, without the plus sign that JSON text has.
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
  EXPECT_EQ(shortest_in_message(1e20), "1e20");
  EXPECT_EQ(shortest_in_message(1.8446744073709552e19), "1.8446744073709552e19");
  EXPECT_EQ(shortest_in_message(1.5e-7), "1.5e-7");
  EXPECT_EQ(shortest_in_message(1e15), "1000000000000000.0");
  EXPECT_EQ(shortest_in_message(-0.0), "-0.0");
}

TEST(ShortestDecimal, DigitsAndExponent) {
  // 1200 = 12 * 10^2: the trailing zeros move into the exponent.
  Decimal d = shortest_decimal(1200.0);
  EXPECT_EQ(std::string(d.digits, d.length), "12");
  EXPECT_EQ(d.exponent, 2);
  d = shortest_decimal(-0.0125f);
  EXPECT_TRUE(d.negative);
  EXPECT_EQ(std::string(d.digits, d.length), "125");
  // 0.0125 = 125 * 10^-4, the exponent belonging to the last digit.
  EXPECT_EQ(d.exponent, -4);
}

}  // namespace
}  // namespace ovix::base::text

namespace ovix::base::text {
namespace {

// Checks the JSON text of `value` against its shortest digits: it reads back to the same
// value, carries exactly those significant digits, uses an exponent exactly outside the plain
// range, and ends in ".0" when plain and whole.
template <class F>
void expect_consistent_layout(F value, int max_plain) {
  // Plain for first-digit exponents from -5 (double) or -6 (float) up to max_plain - 1.
  const int min_kk = std::is_same_v<F, float> ? -6 : -5;
  const std::string text = shortest_json(value);
  // Read back in the type F itself, because the shortest digits of a float identify it only among
  // floats.
  F back{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(r.ec, std::errc{}) << text;
  ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
  // Comparing bytes also catches a lost minus on -0.0, which == would accept.
  ASSERT_EQ(std::memcmp(&back, &value, sizeof(F)), 0) << text;

  const Decimal d = shortest_decimal(value);
  // One more than the exponent of the first digit: 1e15 gives 1 + 15 = 16 and is still plain for
  // double, 1e16 gives 17 and is not.
  const int kk = d.length + d.exponent;
  const std::size_t e = text.find('e');
  const bool exponent_form =
      !(d.length == 1 && d.digits[0] == '0') && !(min_kk < kk && kk <= max_plain);
  ASSERT_EQ(e != std::string::npos, exponent_form) << text;
  if (exponent_form) {
    ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
  }
  // Reduces the text to its significant digits: the exponent is cut off, sign and point are
  // skipped, then zeros at both ends go. 250.0 yields "2500" and then "25".
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // At least one digit stays, so "0.0" ends as "0", matching the digits of a zero `Decimal`.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  ASSERT_EQ(digits, std::string(d.digits, d.length)) << text;
  if (!exponent_form) {
    ASSERT_NE(text.find('.'), std::string::npos) << text;
    if (value == std::trunc(value)) {
      ASSERT_EQ(text.substr(text.size() - 2), ".0") << text;
    }
  }
}

TEST(ShortestJson, LayoutMatchesTheShortestDigitsEverywhere) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns spread over all exponents, so most of these values fall outside the
    // plain range; patterns for NaN and infinity are filtered out below.
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) expect_consistent_layout(d, 16);
    // Takes 32 bits from the middle of the same random number as a float pattern.
    const std::uint32_t fbits = static_cast<std::uint32_t>(bits >> 17);
    float f;
    std::memcpy(&f, &fbits, sizeof f);
    if (std::isfinite(f)) expect_consistent_layout(f, 13);
    // Values of the sizes sensors report, and the edges of the plain range.
    const double scaled = static_cast<double>(static_cast<std::int64_t>(bits % 2000001) - 1000000) *
                          std::pow(10.0, static_cast<int>(bits % 29) - 14);
    // `scaled` is a whole number from -1000000 to 1000000 times a power of ten from -14 to 14,
    // which lands on both sides of the limits and includes many short decimals.
    expect_consistent_layout(scaled, 16);
    expect_consistent_layout(static_cast<float>(scaled), 13);
  }
  // Values at or right beside the limits of the plain range and of the quicker route in
  // `append_shortest`, which random values would hardly hit.
  for (double edge : {1e-5, 9.999999999999999e-6, 1e-4, 1e15, 999999999999999.9, 1e16,
                      9999999999999998.0, 1e12, 1e13, 0.1, 2.5}) {
    expect_consistent_layout(edge, 16);
    expect_consistent_layout(-edge, 16);
    expect_consistent_layout(static_cast<float>(edge), 13);
  }
}

TEST(FixedAndExponent, Forms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    int decimals;
    const char* fixed;
    const char* exponent;
  };
  // Each row gives one value in both notations. -0.04 rounds to zero at one decimal yet keeps its
  // sign, and 0.0 shows that an exponent of zero is still written.
  const Case cases[] = {
      {0.001, 2, "0.00", "1.00e-3"},
      {2.5, 2, "2.50", "2.50e0"},
      {3.0518e-5, 2, "0.00", "3.05e-5"},
      {-123456.0, 1, "-123456.0", "-1.2e5"},
      {0.17453292519943295, 4, "0.1745", "1.7453e-1"},
      {-0.04, 1, "-0.0", "-4.0e-2"},
      {1e12, 2, "1000000000000.00", "1.00e12"},
      {0.0, 3, "0.000", "0.000e0"},
      {nan, 2, "NaN", "NaN"},
      {inf, 2, "inf", "inf"},
      {-inf, 4, "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixed(c.value, c.decimals), c.fixed) << c.value;
    EXPECT_EQ(exponent(c.value, c.decimals), c.exponent) << c.value;
  }
}

}  // namespace
}  // namespace ovix::base::text
