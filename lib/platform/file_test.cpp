/*
 * Tests opening, locking and error texts on real files, links and FIFOs in a fresh folder per
 * test. The refusal tests check the returned error and also that the target kept its bytes or was
 * never created. The lock tests run in one process, which works because two opens of the same file
 * compete for a flock lock just as two processes do.
 */
#include "platform/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder that is also HOME, so nothing here may reach the real home.
class ScratchDir : public test::TempDir {
  // The base class is built before this member, so `path()` is ready here; on destruction the
  // member goes first, while the base object still exists.
  test::ScopedEnv home_{"HOME", path().string()};
};

using test::read_file;

TEST(OpenForAppend, CreatesAndAppends) {
  ScratchDir dir;
  const fs::path path = dir / "sdk_2026-01-02.log";
  {
    auto file = open_for_append(path);
    ASSERT_TRUE(file) << file.error().message();
    // A `std::error_code` converts to true when it holds an error, so EXPECT_FALSE means that the
    // write succeeded.
    EXPECT_FALSE(file->write_all("first\n"));
  }
  {
    auto file = open_for_append(path);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->write_all("second\n"));
    EXPECT_FALSE(file->sync());
  }
  // Both lines are present, so the second open neither emptied the file nor wrote over its start.
  EXPECT_EQ(read_file(path), "first\nsecond\n");
}

TEST(OpenForAppend, RefusesEverythingButARegularFile) {
  ScratchDir dir;
  const fs::path target = dir / "target.log";
  { std::ofstream(target) << "kept\n"; }
  fs::create_directory(dir / "a_directory");
  fs::create_symlink(target, dir / "link_to_file");
  fs::create_symlink(dir / "nowhere", dir / "dangling_link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  for (const char* name : {"a_directory", "link_to_file", "dangling_link", "fifo"}) {
    // The refusals arise in different ways: EISDIR for the directory, ELOOP for both links and
    // ENXIO for the FIFO, which has no reader. All must come out as the same error.
    auto file = open_for_append(dir / name);
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error(), FileErrc::NotRegularFile) << name;
    EXPECT_EQ(file.error().message(), "not a regular file");
    // For reading, the directory and the FIFO do open, and are refused only by the file type check
    // that follows. The test would hang here if the open waited for a writer on the FIFO.
    auto read = open_for_read(dir / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), FileErrc::NotRegularFile) << name;
  }
  EXPECT_EQ(read_file(target), "kept\n");
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(OpenForAppend, MissingParentIsASystemError) {
  ScratchDir dir;
  auto file = open_for_append(dir / "missing" / "x.log");
  ASSERT_FALSE(file);
  // ENOENT keeps its system meaning and is not turned into NotRegularFile, so callers can tell a
  // missing folder from a refused path.
  EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

TEST(OpenForRead, ReadsARegularFile) {
  ScratchDir dir;
  { std::ofstream(dir / "a.txt") << "abc"; }
  auto file = open_for_read(dir / "a.txt");
  ASSERT_TRUE(file);
  // Zero-filled and longer than the 3 bytes read, so the text is terminated when it becomes a
  // string.
  char buffer[8] = {};
  EXPECT_EQ(::read(file->fd(), buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer), "abc");
  EXPECT_EQ(open_for_read(dir / "b.txt").error(), std::errc::no_such_file_or_directory);
}

TEST(OpenForWrite, ExclusiveCreateLeavesAnExistingFileOrLinkUntouched) {
  ScratchDir dir;
  { std::ofstream(dir / "full.mcap") << "kept"; }
  fs::create_symlink(dir / "nowhere", dir / "dangling_link");
  for (const char* name : {"full.mcap", "dangling_link"}) {
    auto file = open_for_write(dir / name, ExistingFile::Fail);
    ASSERT_FALSE(file) << name;
    // In an exclusive create the dangling link gives `file_exists`, not the NotRegularFile that
    // appending reports, because the system finds the name taken before it looks at the link.
    EXPECT_EQ(file.error(), std::errc::file_exists) << name;
  }
  EXPECT_EQ(read_file(dir / "full.mcap"), "kept");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  auto fresh = open_for_write(dir / "new.mcap", ExistingFile::Fail);
  ASSERT_TRUE(fresh) << fresh.error().message();
  // A start value that no correct result could leave in place: 3 afterwards proves that the count
  // was stored.
  std::size_t written = 99;
  EXPECT_FALSE(fresh->write_all("abc", &written));
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(read_file(dir / "new.mcap"), "abc");
}

TEST(OpenForWrite, TruncateEmptiesARegularFileButRefusesALink) {
  ScratchDir dir;
  { std::ofstream(dir / "a.mcap") << "old contents"; }
  fs::create_symlink(dir / "a.mcap", dir / "link.mcap");
  auto link = open_for_write(dir / "link.mcap", ExistingFile::Truncate);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), FileErrc::NotRegularFile);
  // The refusal came before the truncation could reach the file behind the link.
  EXPECT_EQ(read_file(dir / "a.mcap"), "old contents");

  auto file = open_for_write(dir / "a.mcap", ExistingFile::Truncate);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->write_all("new"));
  // The new text is shorter than the old on purpose: without truncation the file would read "new
  // contents".
  EXPECT_EQ(read_file(dir / "a.mcap"), "new");
}

TEST(EntryKind, DoesNotFollowLinks) {
  ScratchDir dir;
  { std::ofstream(dir / "file") << "x"; }
  fs::create_directory(dir / "dir");
  fs::create_directory_symlink(dir / "dir", dir / "dir_link");
  EXPECT_EQ(entry_kind(dir / "file"), EntryKind::Regular);
  EXPECT_EQ(entry_kind(dir / "dir"), EntryKind::Directory);
  EXPECT_EQ(entry_kind(dir / "dir_link"), EntryKind::Symlink);
  EXPECT_EQ(entry_kind(dir / "none"), EntryKind::Missing);
}

TEST(LockFile, ExcludesASecondHolderUntilReleased) {
  ScratchDir dir;
  const fs::path path = dir / "error_codes.log.lock";
  auto first = LockFile::acquire(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->held());

  // The lock conflicts although the same process holds it, since this call opens the file anew.
  auto second = LockFile::try_acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);

  // Releasing closes the descriptor while `first` lives on, so the third attempt does not depend
  // on its destructor.
  first->release();
  auto third = LockFile::try_acquire(path);
  EXPECT_TRUE(third);
}

TEST(LockFile, SharedHoldersCoexistButExcludeAWriter) {
  ScratchDir dir;
  const fs::path path = dir / "active.lock";
  auto a = LockFile::acquire(path, LockFile::Mode::Shared);
  auto b = LockFile::try_acquire(path, LockFile::Mode::Shared);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // The default mode is exclusive, which two shared holders must block.
  EXPECT_EQ(LockFile::try_acquire(path).error(), std::errc::resource_unavailable_try_again);
}

TEST(LockFile, RefusesALinkedLockFile) {
  ScratchDir dir;
  { std::ofstream(dir / "elsewhere") << ""; }
  fs::create_symlink(dir / "elsewhere", dir / "x.lock");
  EXPECT_EQ(LockFile::acquire(dir / "x.lock").error(), FileErrc::NotRegularFile);
}

TEST(LockFile, IsCreatedWithTheGivenPermissions) {
  ScratchDir dir;
  // A fixed umask makes the result independent of the environment. Under 022 the default 0644
  // would stay 0644, so 0600 can only come from the argument; under 077 both would end as 0600.
  // The old value is put back before the first assertion, because a failing ASSERT leaves the test
  // at once.
  const mode_t previous = ::umask(022);
  auto lock = LockFile::acquire(dir / "active.lock", LockFile::Mode::Exclusive, 0600);
  ::umask(previous);
  ASSERT_TRUE(lock) << lock.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "active.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An inspection from this very process sees a lock held through another open of the file
// (flock locks belong to the open file, not to the process), and takes none itself.
TEST(LockFile, HeldElsewhereSeesAnotherHolderAndHoldsNothing) {
  ScratchDir dir;
  const fs::path path = dir / "active.lock";
  EXPECT_EQ(LockFile::held_elsewhere(path).value(), false);  // no file
  // The inspection must not create the lock file it looks for.
  EXPECT_FALSE(fs::exists(path));
  {
    auto holder = LockFile::acquire(path);
    ASSERT_TRUE(holder);
    EXPECT_EQ(LockFile::held_elsewhere(path).value(), true);
  }
  // The file still exists but nobody holds it: the answer depends on the lock, not on the file
  // being there.
  EXPECT_EQ(LockFile::held_elsewhere(path).value(), false);
  EXPECT_TRUE(LockFile::try_acquire(path));  // the inspection left no lock behind
  { std::ofstream(dir / "elsewhere") << ""; }
  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  EXPECT_EQ(LockFile::held_elsewhere(dir / "link.lock").error(), FileErrc::NotRegularFile);
}

// A full file system names the folder to make room in; another failure names the file only.
TEST(WriteFailureText, NamesTheFolderOnlyWhenTheFileSystemIsFull) {
  // The file lies two levels below the folder, so the expected texts show that the folder passed
  // in is named, not the file's parent "/t/w".
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {ENOSPC, "/t has no space left: failed to write /t/w/f: No space left on device"},
      {EDQUOT, "/t has no space left: failed to write /t/w/f: Disk quota exceeded"},
      {EIO, "failed to write /t/w/f: Input/output error"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_failure_text("/t/w/f", "/t", c.error), c.text);
}

}  // namespace
}  // namespace ovix::platform
