#include "sdk/logs/log_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

using test::ScopedEnv;

TEST(ResolveHomeDir, UserProfileThenHomeEachOnlyWhenAbsolute) {
  {
    ScopedEnv profile("USERPROFILE", "/profiles/ana");
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(resolve_home_dir().value(), "/profiles/ana");
  }
  {
    ScopedEnv profile("USERPROFILE", "relative/ana");
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(resolve_home_dir().value(), "/home/ana");
  }
  {
    ScopedEnv profile("USERPROFILE", "");
    ScopedEnv home("HOME", "home/ana");
    auto home_dir = resolve_home_dir();  // the account's home directory
    ASSERT_TRUE(home_dir) << home_dir.error().message;
    EXPECT_TRUE(home_dir->is_absolute());
  }
}

TEST(SdkLogDir, DefaultIsUnderTheHomeAndTheSettingReplacesIt) {
  test::TempDir dir;
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(default_sdk_log_dir(), dir / ".ovix" / "logs");

  const auto empty = set_sdk_log_dir("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "log directory must not be empty");

  ASSERT_TRUE(set_sdk_log_dir("relative/logs"));
  EXPECT_EQ(sdk_log_dir(), std::filesystem::current_path() / "relative/logs");
  ASSERT_TRUE(set_sdk_log_dir(dir / "cli_logs"));
  EXPECT_EQ(sdk_log_dir(), dir / "cli_logs");
}

TEST(LogDirError, Texts) {
  EXPECT_EQ((LogDirError{LogDirError::Kind::unresolved, "No such file or directory"}).message(),
            "could not resolve log directory: No such file or directory");
}

}  // namespace
}  // namespace ovix::sdk
