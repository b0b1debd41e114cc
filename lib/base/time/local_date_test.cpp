#include "base/time/local_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace ovix::base {
namespace {

using namespace std::chrono;

// Spans of days back from today end at the earliest day a date can carry; none wraps.
TEST(CalendarSpans, DaysBeforeTodayEndAtTheEarliestDate) {
  constexpr year_month_day today{year(2027), January, day(4)};
  const struct {
    std::uint64_t back;
    year_month_day first;
  } cases[] = {
      {0, 2027y / January / 4},
      {1, 2027y / January / 3},
      {4, 2026y / December / 31},
      {740'349, year(0) / January / 2},  // the days from 0000-01-01 to today, less one
      {740'350, year(0) / January / 1},
      {740'351, year(0) / January / 1},
      {11'000'000, year(0) / January / 1},
      {2'147'483'647, year(0) / January / 1},
      {4'294'967'294, year(0) / January / 1},
      {4'294'967'295, year(0) / January / 1},
      {std::numeric_limits<std::uint64_t>::max(), year(0) / January / 1},
  };
  for (const auto& c : cases) EXPECT_EQ(days_before(today, c.back), c.first) << c.back;
  EXPECT_EQ(earliest_date(), year(0) / January / 1);
  // A day before the earliest itself: the earliest.
  EXPECT_EQ(days_before(year(-1) / December / 31, 0), earliest_date());
}

// A span meets the days asked for when they share one day, whichever of its ends comes first:
// a run during which the clock was set back across midnight ended on the day before the one it
// began on, and holds lines of both.
TEST(CalendarSpans, ASpanMeetsTheDaysItSharesWhicheverEndComesFirst) {
  const year_month_day d1 = 2026y / July / 1, d2 = 2026y / July / 2, d3 = 2026y / July / 3,
                       d4 = 2026y / July / 4;
  const struct {
    year_month_day first, last, from, to;
    bool meet;
  } cases[] = {
      {d1, d1, d1, d1, true},  {d1, d2, d2, d2, true},  {d1, d2, d3, d4, false},
      {d3, d4, d1, d2, false}, {d1, d4, d2, d3, true},  {d2, d3, d1, d4, true},
      {d2, d1, d1, d1, true},  {d2, d1, d2, d2, true},  {d2, d1, d3, d3, false},
      {d4, d1, d2, d3, true},  {d3, d2, d4, d4, false}, {d1, d1, d2, d1, false},  // no day asked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_meet(c.first, c.last, c.from, c.to), c.meet)
        << static_cast<unsigned>(c.first.day()) << ".." << static_cast<unsigned>(c.last.day())
        << " in " << static_cast<unsigned>(c.from.day()) << ".."
        << static_cast<unsigned>(c.to.day());
  }
}

}  // namespace
}  // namespace ovix::base
