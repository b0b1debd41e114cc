/*
 * Checks retry_delay and format_elapsed against tables of inputs and exact results, with rows
 * chosen around caps, overflow, unit choice and trimming of zeros.
 */
#include "client/retry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace ovix::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RetryDelay, Table) {
  // The initializers follow member order, so the maximum (5000) comes before the base (1000):
  // attempt 3 gives 8000 and is cut to 5000.
  const RetryPolicy exp{RetryKind::Exponential, 5000, 1000, 3};
  const RetryPolicy fixed{RetryKind::Fixed, 0, 875, 3};
  // Shifted by 10 without the overflow check, this base would wrap to 0 and pass as a wait below
  // the maximum.
  const RetryPolicy huge{RetryKind::Exponential, 7000, std::uint64_t{1} << 60, 3};
  struct Row {
    RetryPolicy policy;
    std::uint32_t attempt;
    std::chrono::milliseconds expected;
  };
  const std::vector<Row> rows = {
      {exp, 0, 1000ms},
      {exp, 1, 2000ms},
      {exp, 2, 4000ms},
      {exp, 3, 5000ms},
      {exp, 40, 5000ms},
      {fixed, 0, 875ms},
      {fixed, 7, 875ms},
      {fixed, 4000000000u, 875ms},
      {huge, 10, 7000ms},  // base × 2^10 overflows 64 bits
      {RetryPolicy{RetryKind::Exponential, std::numeric_limits<std::uint64_t>::max(), 1, 0}, 40,
       1024ms},  // the exponent stops at 10
  };
  for (const auto& row : rows) {
    EXPECT_EQ(retry_delay(row.policy, row.attempt), row.expected) << row.attempt;
  }
}

TEST(FormatElapsed, Table) {
  struct Row {
    std::chrono::nanoseconds value;
    const char* text;
  };
  // The 3,500,000,001 row keeps its inner zeros, as only trailing ones are trimmed.
  const std::vector<Row> rows = {
      {8s, "8s"},
      {1500ms, "1.5s"},
      {std::chrono::nanoseconds(3'500'000'001), "3.500000001s"},
      {400ms, "400ms"},
      {std::chrono::nanoseconds(400'123'456), "400.123456ms"},
      {12us, "12\u00b5s"},
      {std::chrono::nanoseconds(1'250), "1.25\u00b5s"},
      {999ns, "999ns"},
      {0ns, "0ns"},
  };
  for (const auto& row : rows) EXPECT_EQ(format_elapsed(row.value), row.text);
}

}  // namespace
}  // namespace ovix::client
