#include "base/log/filter.hpp"

#include <gtest/gtest.h>

#include "base/log/route.hpp"
#include "base/log/style.hpp"

namespace ovix::base::log {
namespace {

TEST(LogFilter, DirectivesPerTarget) {
  struct Row {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool passes;
  };
  const Row rows[] = {
      {"info", Level::info, "ovix_sdk::device", true},
      {"info", Level::debug, "ovix_sdk::device", false},
      {"info", Level::error, "anything", true},
      {"warn,ovix_sdk::device=trace", Level::trace, "ovix_sdk::device", true},
      {"warn,ovix_sdk::device=trace", Level::trace, "ovix_sdk::device::hms", true},
      {"warn,ovix_sdk::device=trace", Level::info, "ovix_sdk::devices", false},
      {"warn,ovix_sdk::device=trace", Level::info, "ovix_sdk", false},
      {"warn,ovix_sdk::device=trace", Level::warn, "ovix_sdk", true},
      // The most specific path decides, whatever the order.
      {"ovix_sdk=off,ovix_sdk::log=info,debug", Level::info, "ovix_sdk::log::sdk_logger", true},
      {"ovix_sdk=off,ovix_sdk::log=info,debug", Level::error, "ovix_sdk::device", false},
      {"ovix_sdk=off,ovix_sdk::log=info,debug", Level::debug, "ovix_client", true},
      // Later directives for the same path replace earlier ones.
      {"debug,info", Level::debug, "x", false},
      {"zenoh=error,zenoh=trace", Level::trace, "zenoh", true},
      // A module path alone means trace; no directive for a target means off.
      {"ovix_client", Level::trace, "ovix_client::manager", true},
      {"ovix_client", Level::error, "ovix_sdk", false},
      // Blanks, case and empty directives.
      {" ovix_sdk = DEBUG , , Warn ", Level::debug, "ovix_sdk::device", true},
      {" ovix_sdk = DEBUG , , Warn ", Level::info, "zenoh", false},
      {"off", Level::error, "ovix_sdk", false},
  };
  for (const Row& row : rows) {
    auto filter = Filter::parse(row.directives);
    ASSERT_TRUE(filter) << row.directives << ": " << filter.error();
    EXPECT_EQ(filter->enabled(row.level, row.target), row.passes)
        << row.directives << " " << level_name(row.level) << " " << row.target;
  }
}

TEST(LogFilter, OffRecordsNeverPass) {
  EXPECT_FALSE(Filter::parse("trace")->enabled(Level::off, "x"));
  EXPECT_FALSE(Filter().enabled(Level::error, "x"));
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("warn,ovix_sdk::device=debug,zenoh=off")->max_level(), Level::debug);
  EXPECT_EQ(Filter::parse("off")->max_level(), Level::off);
  EXPECT_EQ(Filter().max_level(), Level::off);
}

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

TEST(LogRoute, ChosenByTargetSuffix) {
  EXPECT_EQ(route_for_target("ovix_sdk::error_codes::file_only"), Route::file_only);
  EXPECT_EQ(route_for_target("ovix_sdk::error_codes::terminal_only"), Route::terminal_only);
  EXPECT_EQ(route_for_target("ovix_sdk::error_codes"), Route::both);
  EXPECT_EQ(route_for_target("file_only"), Route::both);
  EXPECT_EQ(route_for_target("x::terminal_only::file_only"), Route::file_only);
}

TEST(LogStyle, ParsesTheThreeNames) {
  EXPECT_EQ(parse_style("auto"), Style::automatic);
  EXPECT_EQ(parse_style(" Always "), Style::always);
  EXPECT_EQ(parse_style("NEVER"), Style::never);
  EXPECT_EQ(parse_style("yes"), std::nullopt);
  EXPECT_TRUE(stderr_colored(Style::always));
  EXPECT_FALSE(stderr_colored(Style::never));
}

}  // namespace
}  // namespace ovix::base::log
