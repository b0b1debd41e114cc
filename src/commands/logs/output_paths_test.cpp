/*
 * Checks where output files go and how their parent directories come about, on a real file system.
 * The fixture makes a scratch folder the working directory and puts a directory "out" and a file
 * "file.txt" in it, so the relative paths in the tests resolve there and what exists on disk
 * decides the expected results.
 */
#include "commands/logs/output_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace ovix::cli {
namespace {

namespace fs = std::filesystem;

/// Runs the test inside a scratch folder and goes back to the previous directory after it.
class OutputPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directory("out");
    std::ofstream("file.txt") << "x";
  }
  // The working directory belongs to the whole process, so it is restored here, before `dir_` is
  // destroyed together with the fixture.
  void TearDown() override { fs::current_path(previous_); }
  test::TempDir dir_;
  fs::path previous_;
};

TEST_F(OutputPaths, ResolveOutputPath) {
  const fs::path cwd = fs::current_path();
  struct Case {
    std::optional<std::string> given;
    std::string default_name;
    fs::path expected;
  };
  // "out" has no trailing separator and counts as a directory because it exists; "missing" looks
  // alike but stays the file path itself. "new\\" counts by its ending alone, although nothing of
  // that name exists.
  const Case cases[] = {
      {std::nullopt, "bundle.zip", cwd / "bundle.zip"},
      {"out/", "bundle.zip", fs::path("out/") / "bundle.zip"},
      {"out", "bundle.zip", fs::path("out") / "bundle.zip"},
      {"out/bundle.zip", "d.zip", "out/bundle.zip"},
      {"new\\", "d.zip", fs::path("new\\") / "d.zip"},
      {"missing", "d.zip", "missing"},
      {"file.txt", "d.zip", "file.txt"},
      // The default name never leaves the directory it is joined to.
      {"out", "../../etc/x.zip", fs::path("out") / ".._.._etc_x.zip"},
      {std::nullopt, "..", cwd / "_"},
      {"out/", "", fs::path("out/") / "_"},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_output_path(c.given, c.default_name);
    ASSERT_TRUE(resolved) << c.default_name;
    EXPECT_EQ(*resolved, c.expected) << c.given.value_or("(none)");
  }
}

TEST_F(OutputPaths, PathOrCurrentDir) {
  EXPECT_EQ(path_or_current_dir(std::string("x/y")).value(), fs::path("x/y"));
  EXPECT_EQ(path_or_current_dir(std::nullopt).value(), fs::current_path());
}

TEST_F(OutputPaths, CurrentDirectoryThatIsGoneFails) {
  fs::create_directory("gone");
  fs::current_path("gone");
  // Removing the directory the process stands in leaves it without a readable current path, which
  // is the failure wanted here.
  fs::remove(dir_.path() / "gone");
  const auto here = path_or_current_dir(std::nullopt);
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(resolve_output_path(std::nullopt, "b.zip"));
  // A given path is returned without asking for the current directory, so it still works.
  EXPECT_EQ(path_or_current_dir(std::string("given")).value(), fs::path("given"));
}

TEST_F(OutputPaths, CreateParentDirs) {
  ASSERT_TRUE(create_parent_dirs("a/b/c/bundle.zip"));
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  EXPECT_FALSE(fs::exists("a/b/c/bundle.zip"));
  ASSERT_TRUE(create_parent_dirs("bundle.zip"));  // no parent: nothing to do
  ASSERT_TRUE(create_parent_dirs("out/x.zip"));   // exists already
  // "file.txt" is a regular file and cannot hold "sub", so creating the parents stops there.
  const auto blocked = create_parent_dirs("file.txt/sub/x.zip");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace ovix::cli
