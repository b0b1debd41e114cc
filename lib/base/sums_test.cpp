/*
 * Checks the list sums on small lists whose results can be worked out by hand. The cases centre on
 * the edges: empty lists and the sign of their zero, a value equal to the threshold, NaN, and
 * totals beyond the largest u64.
 */
#include "base/sums.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace ovix::base {
namespace {

TEST(Sums, EmptyFloatSumsAreNegativeZeroAndATermGivesThePlainSum) {
  // -0.0 == 0.0 holds, so only the sign bit can tell the two zeros apart.
  EXPECT_TRUE(std::signbit(float_sum({})));
  EXPECT_TRUE(std::signbit(sum_of_squares({})));
  EXPECT_TRUE(std::signbit(weighted_sum_above({}, 0.6, 2.0)));
  EXPECT_TRUE(std::signbit(sum_of_first<float>({})));
  const std::vector<double> zero{0.0};
  EXPECT_FALSE(std::signbit(float_sum(zero)));  // -0.0 + 0.0 is +0.0
  const std::vector<double> values{1.5, -0.5, 2.0};
  EXPECT_EQ(float_sum(values), 3.0);
  EXPECT_EQ(sum_of_squares(values), 2.25 + 0.25 + 4.0);
  const std::vector<std::pair<float, float>> pairs{{1.0f, 9.0f}, {2.5f, -4.0f}};
  EXPECT_EQ(sum_of_first<float>(pairs), 3.5f);
}

TEST(Sums, WeightedSumCountsOnlyValuesStrictlyAboveTheThreshold) {
  // Only 0.7 counts: 2.0 * 0.7 = 1.4, while 0.6 equals the threshold and stays out.
  const std::vector<double> values{0.6, 0.7, 0.5};
  EXPECT_NEAR(weighted_sum_above(values, 0.6, 2.0), 1.4, 1e-15);
  const std::vector<double> exact{0.6};
  EXPECT_EQ(weighted_sum_above(exact, 0.6, 2.0), -0.0);
  const std::vector<double> nan{std::nan(""), 1.0};
  EXPECT_EQ(weighted_sum_above(nan, 0.6, 1.0), 1.0);  // NaN is not above anything
}

TEST(Sums, IntegerSumsSaturateAndRecordingTotalsSplitByTheBound) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::uint64_t> values{1, 2, 3};
  EXPECT_EQ(integer_sum(values), 6u);
  EXPECT_EQ(integer_sum({}), 0u);
  // Wrapping arithmetic would give 3 here.
  const std::vector<std::uint64_t> big{kMax - 1, 5};
  EXPECT_EQ(integer_sum(big), kMax);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> entries{{10, 5}, {20, 6}, {30, 7}};
  // All values give 10 + 20 + 30 = 60; the bound 6 lets in 10 + 20 = 30.
  const auto t = recording_totals(entries, 6);
  EXPECT_EQ(t.all, 60u);
  EXPECT_EQ(t.within, 30u);  // keys 5 and 6 are at most 6
  EXPECT_EQ(recording_totals(entries, 4).within, 0u);
}

}  // namespace
}  // namespace ovix::base
