#include "sdk/logs/build_commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace ovix::sdk {
namespace {

TEST(SdkBuildCommit, IsTheFullCommitWithoutItsKey) {
  const std::string_view commit = sdk_git_commit();
  if (commit == "unknown") GTEST_SKIP() << "built outside a checkout and without OVIX_SDK_GIT_COMMIT";
  EXPECT_EQ(commit.size(), 40u) << commit;
  EXPECT_TRUE(std::all_of(commit.begin(), commit.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << commit;
  EXPECT_EQ(sdk_short_commit(), commit.substr(0, 8));
}

}  // namespace
}  // namespace ovix::sdk
