/*
 * Checks how the home directory is chosen, how the log directory setting is replaced and restored,
 * and what is created or refused when a directory is prepared. The tests steer the default place
 * through USERPROFILE and HOME and work in temporary folders. Those that change the process-wide
 * setting hold a saver, so the setting does not leak into later tests.
 */
#include "sdk/logs/log_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    // Neither variable is usable, one being empty and the other relative. The account's directory
    // differs between machines, so only its being absolute can be checked.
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
  // Made after `dir`, so it is destroyed first and the setting is put back before the temporary
  // folder goes away.
  const SavedSdkLogDir saved;

  const auto empty = set_sdk_log_dir("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "log directory must not be empty");

  ASSERT_TRUE(set_sdk_log_dir("relative/logs"));
  // The relative path was resolved when it was set; the current directory has not changed since,
  // so it still gives the expected base.
  EXPECT_EQ(sdk_log_dir(), std::filesystem::current_path() / "relative/logs");
  ASSERT_TRUE(set_sdk_log_dir(dir / "cli_logs"));
  EXPECT_EQ(sdk_log_dir(), dir / "cli_logs");
}

TEST(SdkLogDir, TheSavedSettingComesBackWhenTheSaverEnds) {
  test::TempDir dir;
  const SavedSdkLogDir around;  // leaves the process's setting as the test found it
  ASSERT_TRUE(set_sdk_log_dir(dir / "first"));
  {
    // Takes its copy here, while "first" is set, so the two changes that follow do not affect what
    // comes back.
    const SavedSdkLogDir saved;
    ASSERT_TRUE(set_sdk_log_dir(dir / "second"));
    ASSERT_TRUE(set_sdk_log_dir(dir / "third"));
    EXPECT_EQ(sdk_log_dir(), dir / "third");
  }
  EXPECT_EQ(sdk_log_dir(), dir / "first");
}

TEST(LogDirError, Texts) {
  // The extra parentheses are needed because the preprocessor would take the comma inside the
  // braces as separating macro arguments.
  EXPECT_EQ((LogDirError{LogDirError::Kind::Unresolved, "No such file or directory"}).message(),
            "could not resolve log directory: No such file or directory");
}

TEST(EnsureLogDir, CreatesOnlyWhatBelongsToTheLogs) {
  test::TempDir root;
  ScopedEnv profile("USERPROFILE", std::nullopt);
  // HOME names a folder that does not exist yet, which makes the first call below meet the default
  // place without a home.
  ScopedEnv home("HOME", (root / "home").string());
  namespace fs = std::filesystem;

  // The default place needs an existing home folder and creates only .ovix/logs.
  auto missing_home = ensure_log_dir(root / "home" / ".ovix" / "logs");
  ASSERT_FALSE(missing_home);
  EXPECT_EQ(missing_home.error().kind, LogDirUnusable::Kind::Failed);
  EXPECT_EQ(missing_home.error().message,
            "home directory " + (root / "home").string() + " does not exist");
  // The refusal must also leave no trace: creating the home folder would hide a wrong HOME.
  EXPECT_FALSE(fs::exists(root / "home"));
  fs::create_directory(root / "home");
  ASSERT_TRUE(ensure_log_dir(root / "home" / ".ovix" / "logs"));
  EXPECT_TRUE(fs::is_directory(root / "home" / ".ovix" / "logs"));

  // Any other place is created with its parents.
  ASSERT_TRUE(ensure_log_dir(root / "a" / "b" / "logs"));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "logs"));

  struct Case {
    const char* name;
    fs::path dir;
    LogDirUnusable::Kind kind;
    std::string message;
  };
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  std::ofstream(root / "file") << "x";
  // The first two paths exist, so they reach the final check of the entry itself. The path below a
  // file cannot be looked up, so creating it is tried and the system's reason ends up in the
  // message.
  const Case cases[] = {
      {"a linked folder", root / "linked", LogDirUnusable::Kind::Symlink,
       "log directory " + (root / "linked").string() + " is a symbolic link"},
      {"a file in its place", root / "file", LogDirUnusable::Kind::Failed,
       (root / "file").string() + " is not a directory"},
      {"below a file", root / "file" / "logs", LogDirUnusable::Kind::Failed,
       "failed to create " + (root / "file" / "logs").string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    auto r = ensure_log_dir(c.dir);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // The refused link's target must have received nothing.
  EXPECT_TRUE(fs::is_empty(root / "real"));
}

}  // namespace
}  // namespace ovix::sdk
