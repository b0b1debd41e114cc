/*
 * Compares the joined text of several entry lists with exact strings, naming the case on a
 * mismatch.
 */
#include "commands/update/changelog.hpp"

#include <gtest/gtest.h>

namespace ovix::cli::update {
namespace {

// Notes without a final newline run straight into the next entry, and empty notes leave no trace:
// "a", "" and "b" give "ab".
TEST(JoinChangelogEntries, JoinsTheEntriesTextsInOrderWithNothingBetween) {
  struct Case {
    const char* what;
    std::vector<ChangelogEntry> entries;
    std::string expected;
  } cases[] = {
      {"no entries", {}, ""},
      {"one entry", {{"## 2026.12.1\n- faster export\n"}}, "## 2026.12.1\n- faster export\n"},
      {"three entries, no separator added",
       {{"## 2026.12.2\n- fix"}, {"## 2026.12.1\n"}, {"- first\r\n"}},
       "## 2026.12.2\n- fix## 2026.12.1\n- first\r\n"},
      {"empty notes add nothing", {{"a"}, {""}, {"b"}}, "ab"},
      {"notes kept byte for byte",
       {{"  **Breaking** \xE2\x86\x92 `x`  "}},
       "  **Breaking** \xE2\x86\x92 `x`  "},
  };
  for (const auto& c : cases) EXPECT_EQ(join_changelog_entries(c.entries), c.expected) << c.what;
}

}  // namespace
}  // namespace ovix::cli::update
