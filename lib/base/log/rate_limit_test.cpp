#include "base/log/rate_limit.hpp"

#include <gtest/gtest.h>

namespace ovix::base::log {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, OnePerIntervalPerKeyWithTheHeldCount) {
  RateLimiter limiter;  // the default interval, 10 s
  const auto t0 = RateLimiter::Clock::time_point{} + 100s;
  EXPECT_EQ(limiter.admit("a {}", t0), 0u);
  EXPECT_EQ(limiter.admit("a {}", t0 + 1s), std::nullopt);
  EXPECT_EQ(limiter.admit("b {}", t0 + 1s), 0u);  // another text has its own slot
  EXPECT_EQ(limiter.admit("a {}", t0 + 9999ms), std::nullopt);
  EXPECT_EQ(limiter.admit("a {}", t0 + 10s), 2u);  // the two held back since t0
  EXPECT_EQ(limiter.admit("a {}", t0 + 15s), std::nullopt);
  EXPECT_EQ(limiter.admit("a {}", t0 + 40s), 1u);
  EXPECT_EQ(limiter.admit("a {}", t0 + 60s), 0u);
}

TEST(RateLimiter, SuffixNamesTheSuppressedCount) {
  EXPECT_EQ(suppressed_suffix(0), "");
  EXPECT_EQ(suppressed_suffix(3), " (3 similar messages suppressed)");
}

}  // namespace
}  // namespace ovix::base::log
