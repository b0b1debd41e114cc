/*
 * Pins the display text with and without a detail, and version orders that plain string comparison
 * gets wrong, such as 1.2.9 before 1.2.10 and pre-release 2 before 11.
 */
#include "commands/versions.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

TEST(Versions, DetailAndSemanticOrder) {
  EXPECT_EQ(format_version_with_detail("1.2.0", "abc"), "1.2.0 (abc)");
  EXPECT_EQ(format_version_with_detail("1.2.0", ""), "1.2.0");
  EXPECT_FALSE(format_version_with_detail(std::nullopt, "abc"));
  EXPECT_FALSE(version_less("1.2.10", "1.2.9"));
  EXPECT_TRUE(version_less("1.2.9", "1.2.10"));
  EXPECT_TRUE(version_less("1.0.0-rc.1", "1.0.0"));
  EXPECT_TRUE(version_less("1.0.0-alpha", "1.0.0-alpha.1"));
  EXPECT_TRUE(version_less("1.0.0-2", "1.0.0-11"));
}

}  // namespace
}  // namespace ovix::cli
