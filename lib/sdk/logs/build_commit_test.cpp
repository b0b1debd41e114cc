#include "sdk/logs/build_commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
/// The source tree this test program was configured from (a generated file).
extern const char kSourceTree[];
}  // namespace ovix::test

namespace ovix::sdk {
namespace {

TEST(SdkBuildCommit, IsTheFullCommitWithoutItsKey) {
  const std::string_view commit = sdk_git_commit();
  if (commit == "unknown")
    GTEST_SKIP() << "built outside a checkout and without OVIX_SDK_GIT_COMMIT";
  EXPECT_EQ(commit.size(), 40u) << commit;
  EXPECT_TRUE(std::all_of(commit.begin(), commit.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << commit;
  EXPECT_EQ(sdk_short_commit(), commit.substr(0, 8));
}

// The commit is written at each build, so it is the HEAD of the tree the test was built from,
// not the one the build folder was configured at.
TEST(SdkBuildCommit, IsTheHeadOfTheBuiltTree) {
  const char* given = std::getenv("OVIX_SDK_GIT_COMMIT");
  if (given != nullptr && *given != '\0') GTEST_SKIP() << "the build may have been given a commit";
  const std::filesystem::path git = "/usr/bin/git";
  if (!std::filesystem::exists(git)) GTEST_SKIP() << "no git";
  test::TempDir home;
  test::RunOptions options;
  options.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
  const test::RunResult head =
      test::run_program(git, {"-C", test::kSourceTree, "rev-parse", "HEAD"}, options);
  if (head.exit_code != 0) GTEST_SKIP() << "the source tree is not a git checkout: " << head.err;
  std::string expected = head.out;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r'))
    expected.pop_back();
  EXPECT_EQ(sdk_git_commit(), expected);
}

}  // namespace
}  // namespace ovix::sdk
