/*
 * Covers a detail appended, an empty detail dropped, and a missing version that outweighs a
 * present detail.
 */
#include "commands/common/versions.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

TEST(Versions, Detail) {
  EXPECT_EQ(format_version_with_detail("1.2.0", "abc"), "1.2.0 (abc)");
  EXPECT_EQ(format_version_with_detail("1.2.0", ""), "1.2.0");
  EXPECT_FALSE(format_version_with_detail(std::nullopt, "abc"));
}

}  // namespace
}  // namespace ovix::cli
