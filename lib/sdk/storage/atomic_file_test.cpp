/*
 * Tests the atomic replacement on real files in temporary folders, covering the final content, the
 * failure texts, links at the target and the name form of temporaries. Two tests fork a child that
 * rewrites a file in an endless loop and kill it with SIGKILL, then look at what it left. They
 * wait for the child before reading, so nothing is still being written when the checks run.
 */
#include "sdk/storage/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_entry.hpp"
#include "support/files.hpp"
#include "support/holding_child.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomically, CreatesAndReplacesLeavingOnlyTheTarget) {
  test::TempDir dir;
  const fs::path target = dir / "ZH2J001.toml";
  ASSERT_TRUE(write_file_atomically(target, "a = 1\n", "param file"));
  EXPECT_EQ(test::read_file(target), "a = 1\n");
  // Empty content is a valid replacement: the file must remain, with a length of zero.
  ASSERT_TRUE(write_file_atomically(target, "", "param file"));
  EXPECT_EQ(test::read_file(target), "");
  EXPECT_EQ(test::file_names(dir.path()), std::vector<std::string>{"ZH2J001.toml"});
}

TEST(WriteFileAtomically, FailuresNameTheKindAndLeaveNoTemporaryFile) {
  test::TempDir dir;
  {
    const auto missing = write_file_atomically(dir / "none" / "x.toml", "x", "param file");
    ASSERT_FALSE(missing);
    // The message is checked at its two ends because the id and the pid between them vary from
    // call to call.
    EXPECT_TRUE(missing.error().starts_with("failed to create temporary param file " +
                                            (dir / "none" / ".x.toml.").string()))
        << missing.error();
    EXPECT_TRUE(missing.error().ends_with(".tmp: No such file or directory")) << missing.error();
  }
  {
    // A folder in the target's place cannot be replaced by a file.
    fs::create_directory(dir / "taken");
    // The inner folder shows afterwards that the failed rename left the old folder and its content
    // in place.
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
  { std::ofstream(dir / "elsewhere") << "keep"; }
  // The rename replaces the link itself, so the file it points at must keep its text.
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
  // The two contents differ in both letter and length, so a mixed or cut-off file equals neither
  // of them.
  const std::string old_content(256 * 1024, 'o');
  const std::string new_content(512 * 1024, 'n');
  ASSERT_TRUE(write_file_atomically(target, old_content, "param file"));

  // The delays spread the kill from right after the fork to 10 ms later, so that it can land in
  // different steps of a write. The file left by one round is the starting point of the next.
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
    // The child must be reaped before the read; until then it could still be replacing the file.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = test::read_file(target);
    EXPECT_TRUE(now == old_content || now == new_content)
        << "delay " << delay_us << ": " << now.size() << " bytes";
  }
}

TEST(TemporarySibling, CarriesTheWritersPid) {
  const fs::path temp = temporary_sibling("/d/ZH2J001.toml");
  const std::string name = temp.filename().string();
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temp.parent_path(), "/d");
  ASSERT_TRUE(name.starts_with(".ZH2J001.toml.")) << name;
  ASSERT_TRUE(name.ends_with("." + pid + ".tmp")) << name;
  // The length is the prefix, 32 id digits, a dot, the pid and ".tmp": with a five-digit pid that
  // is 14 + 32 + 1 + 5 + 4 = 56.
  EXPECT_EQ(name.size(), std::string(".ZH2J001.toml.").size() + 32 + 1 + pid.size() + 4) << name;
  EXPECT_TRUE(is_temporary_sibling_name(name));
  EXPECT_EQ(temporary_sibling_writer(name), ::getpid());

  const std::string id(32, 'a');
  struct Case {
    std::string name;
    bool sibling;
    std::optional<pid_t> writer;
  };
  // Each refused row breaks one rule: no file name, a pid with a leading zero, a pid with a
  // letter, an id of 31 digits, no leading dot, and a wrong ending.
  const std::vector<Case> cases = {
      {".x." + id + ".tmp", true, std::nullopt},  // as earlier versions named it
      {".x." + id + ".77.tmp", true, 77},
      {".a.b." + id + ".77.tmp", true, 77},
      {"." + id + ".77.tmp", false, std::nullopt},  // no file name
      {".x." + id + ".077.tmp", false, std::nullopt},
      {".x." + id + ".7a.tmp", false, std::nullopt},
      {".x." + id.substr(1) + ".77.tmp", false, std::nullopt},
      {"x." + id + ".77.tmp", false, std::nullopt},
      {".x." + id + ".77.tmpx", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_temporary_sibling_name(c.name), c.sibling) << c.name;
    EXPECT_EQ(temporary_sibling_writer(c.name), c.writer) << c.name;
  }
}

// Writers killed at random moments leave their temporary files; the next write into the
// folder removes those, and keeps a living writer's and every other file.
TEST(WriteFileAtomically, TheNextWriteRemovesTemporaryFilesOfKilledWriters) {
  test::TempDir dir;
  const fs::path target = dir / "ZH2J001.toml";
  const std::string content(512 * 1024, 'n');
  const auto temporaries = [&] {
    std::vector<std::string> names;
    for (const std::string& name : test::file_names(dir.path())) {
      if (is_temporary_sibling_name(name)) names.push_back(name);
    }
    return names;
  };
  // Another process's temporary in use: it holds it. One named with a living process's id
  // that no one holds (pid 1's: that process never wrote it) goes.
  const std::string in_use =
      "." + std::string("ZH2J001.toml.") + std::string(32, 'b') + "." + "4242" + ".tmp";
  // The 4242 in this name is a fixed number, so the file's survival has to come from the hold and
  // not from the pid in its name.
  test::write_file(dir / in_use, "in use");
  test::write_file(dir / ("." + std::string("ZH2J001.toml.") + std::string(32, 'c') + ".1.tmp"),
                   "left");
  test::EntryHolder live({dir / in_use});
  ASSERT_TRUE(live.holds());
  test::write_file(dir / "ZH2J002.toml", "other");

  // The fixed seed repeats the same delays in each run. It must not be zero, because shifting and
  // xoring zero gives zero again.
  std::uint32_t random = 2463534242u;
  int left = 0;
  // The loop stops at the first leftover, since the next child's first write would sweep it away.
  for (int kill = 0; kill < 200 && left == 0; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)write_file_atomically(target, content, "param file");
    }
    random ^= random << 13, random ^= random >> 17, random ^= random << 5;
    // The delay runs from 2000 to 9999 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random % 8000));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // The one subtracted is the held file, which stays throughout the loop.
    left = static_cast<int>(temporaries().size()) - 1;
  }
  ASSERT_GT(left, 0) << "no kill landed inside a write";
  ASSERT_TRUE(write_file_atomically(target, "a = 1\n", "param file"));
  // The holder has to live until the write above has swept the folder; killed earlier, its file
  // would count as abandoned and go too.
  live.kill();
  EXPECT_EQ(temporaries(), std::vector<std::string>{in_use});
  EXPECT_EQ(test::read_file(dir / "ZH2J002.toml"), "other");
  EXPECT_EQ(test::read_file(target), "a = 1\n");
}

}  // namespace
}  // namespace ovix::sdk
