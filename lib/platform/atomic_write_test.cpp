#include "platform/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ovix::platform {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(AtomicWriteTest, TargetDerivesItsTemporaryParent) {
  EXPECT_EQ(AtomicTarget::make("manifest.json", Overwrite::ReplaceExisting).temp_parent, ".");
  EXPECT_EQ(AtomicTarget::make("/a/b/manifest.json", Overwrite::KeepExisting).temp_parent, "/a/b");
  EXPECT_EQ(AtomicTarget::make("runs/manifest.json", Overwrite::KeepExisting).temp_parent, "runs");
}

TEST_F(AtomicWriteTest, WritesANewFileAndReplacesAnExistingOne) {
  const fs::path target = dir_ / "manifest.json";
  ASSERT_TRUE(
      write_file_atomically(AtomicTarget::make(target, Overwrite::ReplaceExisting), "one\n"));
  EXPECT_EQ(read(target), "one\n");
  ASSERT_TRUE(
      write_file_atomically(AtomicTarget::make(target, Overwrite::ReplaceExisting), "two\n"));
  EXPECT_EQ(read(target), "two\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"manifest.json"});
}

TEST_F(AtomicWriteTest, AReplacedFileKeepsItsPermissionBits) {
  const mode_t saved_umask = ::umask(022);
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // none: no file yet
    mode_t after;
  };
  const Case cases[] = {
      {"private", 0600, 0600},
      {"executable", 0755, 0755},
      {"group writable", 0664, 0664},
      {"new file", std::nullopt, 0644},
  };
  for (const Case& c : cases) {
    const fs::path target = dir_ / c.name;
    if (c.before) {
      write(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
    }
    ASSERT_TRUE(write_file_atomically(AtomicTarget::make(target, Overwrite::ReplaceExisting), "new"))
        << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after) << c.name;
    EXPECT_EQ(read(target), "new");
  }
  ::umask(saved_umask);
}

TEST_F(AtomicWriteTest, KeepExistingRefusesAnExistingTargetAndLeavesIt) {
  const fs::path target = dir_ / "manifest.json";
  write(target, "old");
  const auto result =
      write_file_atomically(AtomicTarget::make(target, Overwrite::KeepExisting), "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AtomicWriteError::Kind::Internal);
  EXPECT_EQ(result.error().text, "File exists");
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"manifest.json"});
  ASSERT_TRUE(
      write_file_atomically(AtomicTarget::make(dir_ / "fresh", Overwrite::KeepExisting), "x"));
  EXPECT_EQ(read(dir_ / "fresh"), "x");
}

TEST_F(AtomicWriteTest, AFailedRenameLeavesNothingBehind) {
  // A directory with content cannot be replaced by a file.
  const fs::path target = dir_ / "manifest.json";
  fs::create_directory(target);
  write(target / "keep", "k");
  const auto result =
      write_file_atomically(AtomicTarget::make(target, Overwrite::ReplaceExisting), "doc");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AtomicWriteError::Kind::Internal);
  EXPECT_EQ(result.error().text, "Is a directory");
  EXPECT_EQ(entries(), std::vector<std::string>{"manifest.json"});
  EXPECT_EQ(read(target / "keep"), "k");
}

TEST_F(AtomicWriteTest, AFailingProducerIsAContentErrorAndLeavesNothingBehind) {
  const fs::path target = dir_ / "manifest.json";
  write(target, "old");
  const auto result = write_file_atomically(AtomicTarget::make(target, Overwrite::ReplaceExisting),
                                            []() -> Result<std::string, std::string> {
                                              return fail(std::string("value is not finite"));
                                            });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AtomicWriteError::Kind::Content);
  EXPECT_EQ(result.error().message(), "value is not finite");
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"manifest.json"});
}

TEST_F(AtomicWriteTest, AMissingFolderIsAnInternalError) {
  const auto result = write_file_atomically(
      AtomicTarget::make(dir_ / "missing" / "manifest.json", Overwrite::ReplaceExisting), "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AtomicWriteError::Kind::Internal);
  EXPECT_EQ(result.error().text, "No such file or directory");
}

TEST_F(AtomicWriteTest, ABareFileNameIsWrittenInTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  const auto result = write_file_atomically(
      AtomicTarget::make("manifest.json", Overwrite::ReplaceExisting), "{}\n");
  fs::current_path(previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(read(dir_ / "manifest.json"), "{}\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"manifest.json"});
}

TEST_F(AtomicWriteTest, TheTemporaryFolderSitsBesideTheTargetWhileContentIsProduced) {
  const fs::path target = dir_ / "manifest.json";
  std::vector<std::string> seen;
  ASSERT_TRUE(write_file_atomically(AtomicTarget::make(target, Overwrite::ReplaceExisting),
                                    [&]() -> Result<std::string, std::string> {
                                      seen = entries();
                                      return std::string("x");
                                    }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), std::string(".atomicwrite").size() + 6);
  EXPECT_TRUE(seen[0].starts_with(".atomicwrite"));
  for (const char c : seen[0].substr(12)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
}

}  // namespace
}  // namespace ovix::platform
