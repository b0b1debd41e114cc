/*
 * Checks the parse of source names by the selection it gives and by its exact refusal texts, each
 * from a table of cases.
 */
#include "commands/logs/log_sources.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

TEST(LogSources, SelectsEachSourceOnceInSelectionOrder) {
  struct Case {
    std::vector<std::string> values;
    std::vector<LogSource> expected;
  };
  // "SDK" and "sdk" fold into one entry and "cli" sorts after it, so three values give two
  // sources. An empty list gives an empty selection, not a refusal.
  const Case cases[] = {
      {{"SDK", "cli", "sdk"}, {LogSource::Sdk, LogSource::Cli}},
      {{"cli", "studio", "Stderr", "sdk"},
       {LogSource::Sdk, LogSource::Stderr, LogSource::Studio, LogSource::Cli}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_log_sources(c.values, "list");
    // Ends the test on a refusal, because the next check dereferences the result.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(std::vector<LogSource>(parsed->begin(), parsed->end()), c.expected);
  }
  EXPECT_EQ(to_string(LogSource::Stderr), "stderr");
}

TEST(LogSources, RefusalTexts) {
  struct Case {
    std::vector<std::string> values;
    const char* action;
    const char* message;
  };
  // In the fourth case "sdk" is accepted, then "Foo" ends the parse before "device" is reached.
  const Case cases[] = {
      {{"device"},
       "list",
       "`--source device` is not supported; dumps are excluded from listing by default"},
      {{"DEVICE"},
       "export",
       "`--source device` is not supported; use `--with-dump` for device dump files"},
      {{"foo"}, "list", "unknown log source: `foo` (valid: sdk, studio, stderr, cli)"},
      {{"sdk", "Foo", "device"},
       "export",
       "unknown log source: `Foo` (valid: sdk, studio, stderr, cli)"},
      {{""}, "list", "unknown log source: `` (valid: sdk, studio, stderr, cli)"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_log_sources(c.values, c.action);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

}  // namespace
}  // namespace ovix::cli
