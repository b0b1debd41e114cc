/*
 * Checks the timestamp text against a table of nanosecond counts, covering the three fraction
 * lengths, a whole second, the epoch and a time before it.
 */
#include "sdk/storage/timestamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace ovix::sdk {
namespace {

struct StampCase {
  std::int64_t nanos_since_epoch;
  const char* text;
};

TEST(Rfc3339Utc, UsesTheFewestFractionDigitsThatShowTheTimeExactly) {
  constexpr std::int64_t kBase = 1798314125LL * 1000000000LL;  // 2026-12-26T19:42:05Z
  // Fractions sit on the edges of the length choice: 120000000 ns keeps its trailing zero as
  // ".120", 1000 ns needs six digits, and 1 ns needs nine. The negative count must borrow from the
  // previous second.
  const std::vector<StampCase> cases = {
      {kBase, "2026-12-26T19:42:05+00:00"},
      {kBase + 120000000, "2026-12-26T19:42:05.120+00:00"},
      {kBase + 1000000, "2026-12-26T19:42:05.001+00:00"},
      {kBase + 1000, "2026-12-26T19:42:05.000001+00:00"},
      {kBase + 123456000, "2026-12-26T19:42:05.123456+00:00"},
      {kBase + 1, "2026-12-26T19:42:05.000000001+00:00"},
      {kBase + 999999999, "2026-12-26T19:42:05.999999999+00:00"},
      {0, "1970-01-01T00:00:00+00:00"},
      {-500000000, "1969-12-31T23:59:59.500+00:00"},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The cast adapts to the clock's own tick; the cases ending in single nanoseconds need a tick
    // that fine to pass.
    const SysTime time{std::chrono::duration_cast<SysTime::duration>(
        std::chrono::nanoseconds(c.nanos_since_epoch))};
    EXPECT_EQ(format_rfc3339_utc(time), c.text);
  }
}

}  // namespace
}  // namespace ovix::sdk
