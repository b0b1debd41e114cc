/*
 * Checks the filter from its text form through to its decisions, and also the choice of a route
 * from a target and the reading of style names. The filter cases are mostly tables: each row is
 * parsed afresh, so rows share no state and can be added or reordered freely. Filters are built
 * from text or by default here, which means that a change in parsing can make the decision tests
 * fail too.
 */
#include "base/log/filter.hpp"

#include <gtest/gtest.h>

#include "base/log/route.hpp"
#include "base/log/style.hpp"

namespace ovix::base::log {
namespace {

// In the row for `ovix_sdk::devices`, the longer path leaves "s" rather than "::", so `warn`
// decides and an info record (3) exceeds it (2). The row for `ovix_sdk::log::sdk_logger` matches
// both `ovix_sdk` and `ovix_sdk::log`; the longer one lets it pass although the shorter one is
// `off`.
TEST(LogFilter, DirectivesPerTarget) {
  struct Row {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool passes;
  };
  const Row rows[] = {
      {"info", Level::Info, "ovix_sdk::device", true},
      {"info", Level::Debug, "ovix_sdk::device", false},
      {"info", Level::Error, "anything", true},
      {"warn,ovix_sdk::device=trace", Level::Trace, "ovix_sdk::device", true},
      {"warn,ovix_sdk::device=trace", Level::Trace, "ovix_sdk::device::hms", true},
      {"warn,ovix_sdk::device=trace", Level::Info, "ovix_sdk::devices", false},
      {"warn,ovix_sdk::device=trace", Level::Info, "ovix_sdk", false},
      {"warn,ovix_sdk::device=trace", Level::Warn, "ovix_sdk", true},
      // The most specific path decides, whatever the order.
      {"ovix_sdk=off,ovix_sdk::log=info,debug", Level::Info, "ovix_sdk::log::sdk_logger", true},
      {"ovix_sdk=off,ovix_sdk::log=info,debug", Level::Error, "ovix_sdk::device", false},
      {"ovix_sdk=off,ovix_sdk::log=info,debug", Level::Debug, "ovix_client", true},
      // Later directives for the same path replace earlier ones.
      {"debug,info", Level::Debug, "x", false},
      {"zenoh=error,zenoh=trace", Level::Trace, "zenoh", true},
      // A module path alone means trace; no directive for a target means off.
      {"ovix_client", Level::Trace, "ovix_client::manager", true},
      {"ovix_client", Level::Error, "ovix_sdk", false},
      // Blanks, case and empty directives.
      {" ovix_sdk = DEBUG , , Warn ", Level::Debug, "ovix_sdk::device", true},
      {" ovix_sdk = DEBUG , , Warn ", Level::Info, "zenoh", false},
      {"off", Level::Error, "ovix_sdk", false},
  };
  for (const Row& row : rows) {
    auto filter = Filter::parse(row.directives);
    // A failed parse ends the whole test here, before the filter is dereferenced below; a wrong
    // decision only marks its row and lets the next ones run.
    ASSERT_TRUE(filter) << row.directives << ": " << filter.error();
    EXPECT_EQ(filter->enabled(row.level, row.target), row.passes)
        << row.directives << " " << level_name(row.level) << " " << row.target;
  }
}

// With `trace` for every target, a plain comparison of numbers would let `Off` (0) through. The
// default filter has no directives and refuses even `Error`.
TEST(LogFilter, OffRecordsNeverPass) {
  EXPECT_FALSE(Filter::parse("trace")->enabled(Level::Off, "x"));
  EXPECT_FALSE(Filter().enabled(Level::Error, "x"));
}

// The highest number wins wherever it stands: of 2, 4 and 0 the result is 4, `Debug`, though it
// holds for one module only.
TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("warn,ovix_sdk::device=debug,zenoh=off")->max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("off")->max_level(), Level::Off);
  EXPECT_EQ(Filter().max_level(), Level::Off);
}

// Messages are compared in full, so a change of wording must be made here too. They quote the
// trimmed piece, not the whole text: "info,=debug" reports only '=debug', and the valid `info`
// before it does not save the parse.
TEST(LogFilter, RefusesMalformedDirectives) {
  struct Row {
    std::string_view text;
    std::string_view error;
  };
  const Row rows[] = {
      {"ovix_sdk=loud", "invalid log directive 'ovix_sdk=loud': unknown level 'loud'"},
      {"info,=debug", "invalid log directive '=debug': empty module path"},
      {"a=b=c", "invalid log directive 'a=b=c': more than one '='"},
      {"ovix_sdk=", "invalid log directive 'ovix_sdk=': unknown level ''"},
      {" , ", "no log directives"},
      {"", "no log directives"},
  };
  for (const Row& row : rows) {
    auto filter = Filter::parse(row.text);
    ASSERT_FALSE(filter) << row.text;
    EXPECT_EQ(filter.error(), row.error);
  }
}

// A bare `file_only` without "::" before it is an ordinary target, and where both suffixes occur
// the last one counts.
TEST(LogRoute, ChosenByTargetSuffix) {
  EXPECT_EQ(route_for_target("ovix_sdk::error_codes::file_only"), Route::FileOnly);
  EXPECT_EQ(route_for_target("ovix_sdk::error_codes::terminal_only"), Route::TerminalOnly);
  EXPECT_EQ(route_for_target("ovix_sdk::error_codes"), Route::Both);
  EXPECT_EQ(route_for_target("file_only"), Route::Both);
  EXPECT_EQ(route_for_target("x::terminal_only::file_only"), Route::FileOnly);
}

TEST(LogStyle, ParsesTheThreeNames) {
  EXPECT_EQ(parse_style("auto"), Style::Automatic);
  EXPECT_EQ(parse_style(" Always "), Style::Always);
  EXPECT_EQ(parse_style("NEVER"), Style::Never);
  EXPECT_EQ(parse_style("yes"), std::nullopt);
  EXPECT_TRUE(stderr_colored(Style::Always));
  EXPECT_FALSE(stderr_colored(Style::Never));
}

}  // namespace
}  // namespace ovix::base::log
