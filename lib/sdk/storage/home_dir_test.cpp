/*
 * Checks the choice between the two environment values as a table. The values are passed in as
 * arguments, so the process environment is neither read nor changed and the account fallback plays
 * no part.
 */
#include "sdk/storage/home_dir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace ovix::sdk {
namespace {

struct HomeCase {
  const char* user_profile;
  const char* home;
  // None when neither value qualifies.
  std::optional<const char*> expected;
};

// A value is judged by its first byte alone: "~/ana" is not expanded, and " /home/ana" fails
// because the leading space is not trimmed.
TEST(HomeFromEnvValues, UserProfileThenHomeEachOnlyWhenAbsolute) {
  const std::vector<HomeCase> cases = {
      {"/profiles/ana", "/home/ana", "/profiles/ana"},
      {"", "/home/ana", "/home/ana"},
      {nullptr, "/home/ana", "/home/ana"},
      {"relative/ana", "/home/ana", "/home/ana"},
      {"./ana", "/home/ana", "/home/ana"},
      {"~/ana", "/home/ana", "/home/ana"},
      // Forms that are absolute elsewhere but not here: a drive letter, a backslash share.
      {"C:\\Users\\ana", "/home/ana", "/home/ana"},
      {"c:/Users/ana", "/home/ana", "/home/ana"},
      {"\\\\server\\share", "/home/ana", "/home/ana"},
      // A leading double slash is still a path from the root.
      {"//server/share", "/home/ana", "//server/share"},
      {"/", "/home/ana", "/"},
      {"relative", "home/ana", std::nullopt},
      {"", "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {nullptr, " /home/ana", std::nullopt},
  };
  for (const HomeCase& c : cases) {
    // Null stands for an unset variable and must be replaced before it reaches std::string.
    SCOPED_TRACE(std::string(c.user_profile ? c.user_profile : "(unset)") + " | " +
                 (c.home ? c.home : "(unset)"));
    const auto home = home_from_env_values(c.user_profile, c.home);
    if (c.expected) {
      ASSERT_TRUE(home.has_value());
      EXPECT_EQ(home->string(), *c.expected);
    } else {
      EXPECT_FALSE(home.has_value());
    }
  }
}

}  // namespace
}  // namespace ovix::sdk
