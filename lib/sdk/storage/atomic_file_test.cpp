#include "sdk/storage/atomic_file.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/files.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomically, CreatesAndReplacesLeavingOnlyTheTarget) {
  test::TempDir dir;
  const fs::path target = dir / "ZH2J001.toml";
  ASSERT_TRUE(write_file_atomically(target, "a = 1\n", "param file"));
  EXPECT_EQ(test::read_file(target), "a = 1\n");
  ASSERT_TRUE(write_file_atomically(target, "", "param file"));
  EXPECT_EQ(test::read_file(target), "");
  EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{"ZH2J001.toml"});
}

TEST(WriteFileAtomically, FailuresNameTheKindAndLeaveNoTemporaryFile) {
  test::TempDir dir;
  {
    const auto missing = write_file_atomically(dir / "none" / "x.toml", "x", "param file");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("failed to create temporary param file " +
                                            (dir / "none" / ".x.toml.").string()))
        << missing.error();
    EXPECT_TRUE(missing.error().ends_with(".tmp: No such file or directory")) << missing.error();
  }
  {
    // A folder in the target's place cannot be replaced by a file.
    fs::create_directory(dir / "taken");
    fs::create_directory(dir / "taken" / "inner");
    const auto taken = write_file_atomically(dir / "taken", "x", "registry");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("failed to replace registry " + (dir / "taken").string() +
                                          " with " + (dir / ".taken.").string()))
        << taken.error();
    EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(test::file_names(dir / "taken"), std::vector<std::string>{"inner"});
  }
  for (const char* bad : {"", "/"}) {
    const auto refused = write_file_atomically(bad, "x", "param file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("param file path has no file name: ") + bad);
  }
}

TEST(WriteFileAtomically, DoesNotWriteThroughALinkAtTheTarget) {
  test::TempDir dir;
  {
    std::ofstream(dir / "elsewhere") << "keep";
  }
  fs::create_symlink(dir / "elsewhere", dir / "target");
  ASSERT_TRUE(write_file_atomically(dir / "target", "new", "param file"));
  EXPECT_FALSE(fs::is_symlink(dir / "target"));
  EXPECT_EQ(test::read_file(dir / "target"), "new");
  EXPECT_EQ(test::read_file(dir / "elsewhere"), "keep");
}

// A writer killed at any moment leaves the complete old or the complete new content.
TEST(WriteFileAtomically, AKilledWriterLeavesTheOldOrTheNewFile) {
  test::TempDir dir;
  const fs::path target = dir / "params.toml";
  const std::string old_content(256 * 1024, 'o');
  const std::string new_content(512 * 1024, 'n');
  ASSERT_TRUE(write_file_atomically(target, old_content, "param file"));

  for (int delay_us : {0, 200, 1000, 3000, 10000}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        (void)write_file_atomically(target, new_content, "param file");
        (void)write_file_atomically(target, old_content, "param file");
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = test::read_file(target);
    EXPECT_TRUE(now == old_content || now == new_content)
        << "delay " << delay_us << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace ovix::sdk
