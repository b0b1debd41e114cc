/*
 * Runs real writes in a temporary folder and checks the result, the error and what else is left
 * there. The fixture's entries() lists the whole folder, hidden names included, so comparing it
 * with the expected names also shows that no ".atomicwrite" folder stayed. The first tests cover
 * replacing, permission bits and the failure paths. The last two cover the sweep at the start of a
 * write: one lays out leftovers by hand, the other forks writers and kills them.
 */
#include "platform/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_entry.hpp"
#include "support/temp_dir.hpp"

namespace ovix::platform {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
 protected:
  // Gives an empty string for a file that cannot be opened, so a missing file and an empty one
  // look the same here; the tests compare with text that is not empty.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // when this returns.
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives names in no fixed order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  const fs::path dir_ = temp_.path();
};

TEST_F(AtomicWriteTest, TargetDerivesItsTemporaryParent) {
  // A bare name has an empty parent_path, which make turns into "." so that it can be opened as a
  // folder.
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
  // Fixes what a new file gets: 0666 less 022 is 0644. The "group writable" case relies on it too:
  // 0664 can only survive if the bits are copied from the old file, since the umask alone would
  // give 0644.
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
      // chmod is not subject to the umask, so the old file has exactly the listed bits.
      ASSERT_EQ(::chmod(target.c_str(), *c.before), 0);
    }
    ASSERT_TRUE(
        write_file_atomically(AtomicTarget::make(target, Overwrite::ReplaceExisting), "new"))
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
  // The refusal comes from the rename, after the content was written to the temporary file, so it
  // counts as Internal and carries the system's text for EEXIST.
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
  // The target is no regular file, so its mode is not copied and the write gets as far as the
  // rename, which fails with EISDIR.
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
  // The producer runs once the temporary folder and file exist, so this failure also has to clean
  // both up.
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
  // Opening the parent fails with ENOENT before a temporary folder is made; a write does not
  // create missing parents.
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
  // The current folder belongs to the whole process, so it is put back before the first assertion
  // that could leave the test early.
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
                                      // At this point the temporary folder exists and the rename
                                      // is still to come, so the listing has one entry and no
                                      // manifest.json.
                                      seen = entries();
                                      return std::string("x");
                                    }));
  ASSERT_EQ(seen.size(), 1u);
  // ".atomicwrite", six letters or digits, then the writer's process id.
  const std::string pid = "." + std::to_string(::getpid());
  EXPECT_EQ(seen[0].size(), std::string(".atomicwrite").size() + 6 + pid.size());
  EXPECT_TRUE(seen[0].starts_with(".atomicwrite"));
  EXPECT_TRUE(seen[0].ends_with(pid)) << seen[0];
  // ".atomicwrite" is 12 characters long, so the random part is at positions 12 to 17 and the dot
  // before the process id at 18.
  for (const char c : seen[0].substr(12, 6))
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
}

// Leftovers of writes whose process died: the next write into the folder removes those whose
// writer is gone and those untouched for an hour, and nothing else.
TEST_F(AtomicWriteTest, TheNextWriteRemovesLeftoversThatNoWriterHolds) {
  // The id of a child that has ended and been waited for. Without the wait it would remain a
  // zombie that still occupies its id. _exit keeps the child from running the exit handlers and
  // flushing the buffers it copied from the test process.
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }();
  const std::string self = std::to_string(::getpid());
  const auto leftover = [&](const std::string& name, bool with_file, bool hours_old) {
    fs::create_directory(dir_ / name);
    if (with_file) write(dir_ / name / "tmpfile.tmp", "partial");
    if (!hours_old) return;
    // Access and change time, both 7200 seconds back, which is beyond the one hour of
    // kLeftoverAge. The folder is dated after the file was made in it, because creating an entry
    // sets the folder's own change time to now.
    const timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    if (with_file) ::utimensat(AT_FDCWD, (dir_ / name / "tmpfile.tmp").c_str(), two_hours_ago, 0);
    ::utimensat(AT_FDCWD, (dir_ / name).c_str(), two_hours_ago, 0);
  };
  leftover(".atomicwriteGone01." + std::to_string(gone), true, false);  // goes: writer gone
  leftover(".atomicwriteGone02." + std::to_string(gone), false,
           false);                                      // goes: killed before the file
  leftover(".atomicwriteLive01." + self, true, false);  // stays: held
  leftover(".atomicwriteLive02." + self, true, true);   // goes: not held
  leftover(".atomicwriteLive03.1", true, false);        // goes: pid 1 lives but holds nothing
  // Stays open until the write has been checked, because the folder is held through this
  // descriptor.
  const int live =
      ::open((dir_ / (".atomicwriteLive01." + self)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(hold_entry_at(AT_FDCWD, (dir_ / (".atomicwriteLive01." + self)).c_str(), live));
  leftover(".atomicwriteOld001", true, false);                          // stays: no writer, fresh
  leftover(".atomicwriteOld002", true, true);                           // goes: an hour old
  leftover(".atomicwriteFull01." + std::to_string(gone), true, false);  // stays: holds more
  // The second file is what keeps this folder: AT_REMOVEDIR refuses a folder that is not empty.
  write(dir_ / (".atomicwriteFull01." + std::to_string(gone)) / "other", "x");
  write(dir_ / (".atomicwriteFile01." + std::to_string(gone)), "x");  // stays: no folder
  write(dir_ / "unrelated", "x");

  ASSERT_TRUE(write_file_atomically(
      AtomicTarget::make(dir_ / "manifest.json", Overwrite::ReplaceExisting), "{}\n"));
  std::vector<std::string> expected = {".atomicwriteFile01." + std::to_string(gone),
                                       ".atomicwriteFull01." + std::to_string(gone),
                                       ".atomicwriteLive01." + self,
                                       ".atomicwriteOld001",
                                       "manifest.json",
                                       "unrelated"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  ::close(live);
}

// Writers killed at random moments of their writes leave folders behind; one more write into
// the folder leaves none of them.
TEST_F(AtomicWriteTest, AWriteAfterAHundredKilledWritersLeavesNoLeftover) {
  const std::string content(256 * 1024, 'x');
  const fs::path target = dir_ / "state.json";
  const auto leftovers = [&] {
    std::size_t n = 0;
    for (const std::string& name : entries()) n += name.starts_with(".atomicwrite") ? 1 : 0;
    return n;
  };
  // The fixed seed gives the same series of delays in each run. It must not be 0, since the shifts
  // and exclusive ors below would then yield 0 for ever.
  std::uint32_t random = 2463534242u;
  std::size_t left_by_kills = 0;  // kills after which the killed writer's folder stayed
  for (int kill = 0; kill < 100; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes in an endless loop and never gets to the rest of the test; SIGKILL ends it,
    // with no chance to clean up.
    if (child == 0) {
      for (;;)
        (void)write_file_atomically(AtomicTarget::make(target, Overwrite::ReplaceExisting),
                                    content);
    }
    random ^= random << 13, random ^= random >> 17, random ^= random << 5;
    // Waits from 5 to just under 25 milliseconds: a remainder of 12345, for example, gives 17345
    // microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(5000 + random % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped it can change nothing more in the folder, so the listing below is
    // stable.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The dot keeps an id from matching the end of a longer one: ".123" does not end a name that
    // finishes in ".9123". Thus a folder is counted for the writer just killed and not for earlier
    // ones.
    const std::string mark = "." + std::to_string(child);
    for (const std::string& name : entries()) {
      if (name.starts_with(".atomicwrite") && name.ends_with(mark)) ++left_by_kills;
    }
  }
  std::printf("[ leftovers ] %zu of 100 killed writers left a temporary folder, %zu remain\n",
              left_by_kills, leftovers());
  // Without this the check for 0 leftovers could pass although no kill had left a folder to
  // remove.
  EXPECT_GT(left_by_kills, 0u);  // the kills did land inside writes
  ASSERT_TRUE(write_file_atomically(AtomicTarget::make(target, Overwrite::ReplaceExisting), "{}"));
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_EQ(read(target), "{}");
}

}  // namespace
}  // namespace ovix::platform
