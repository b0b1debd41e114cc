#include "platform/temp_entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/holding_child.hpp"
#include "support/temp_dir.hpp"
#include "support/user_namespace.hpp"

namespace ovix::platform {
namespace {

namespace fs = std::filesystem;

/// The id of a process that has ended (and been reaped).
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

/// Names of the form "left." + pid.
std::optional<pid_t> test_writer(std::string_view name) {
  if (!name.starts_with("left.")) return std::nullopt;
  return pid_from_text(name.substr(5));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// TMPDIR is taken only when it names a folder: otherwise, as when it is unset or empty, "/tmp".
TEST(TempFolder, IsTheFolderTmpdirNamesElseTmp) {
  test::TempDir dir;
  const fs::path folder = dir / "tmp";
  fs::create_directory(folder);
  std::ofstream(dir / "file") << "x";
  fs::create_directory_symlink(folder, dir / "link");
  const struct {
    const char* what;
    std::optional<std::string> tmpdir;
    fs::path expected;
  } rows[] = {
      {"unset", std::nullopt, "/tmp"},
      {"empty", "", "/tmp"},
      {"a folder", folder.string(), folder},
      {"a link to a folder", (dir / "link").string(), dir / "link"},
      {"nothing", (dir / "missing").string(), "/tmp"},
      {"a file", (dir / "file").string(), "/tmp"},
      {"below a file", (dir / "file" / "tmp").string(), "/tmp"},
  };
  for (const auto& row : rows) {
    const test::ScopedEnv env("TMPDIR", row.tmpdir);
    EXPECT_EQ(temp_folder(), row.expected) << row.what;
  }
}

/// What `temp_folder()` gives in a child process once `become` made it what a case needs, with
/// TMPDIR set to `tmpdir`: empty when `become` could not (false), none when the child failed
/// otherwise. The child is killed after 10 s.
std::optional<std::string> temp_folder_in_child(const fs::path& tmpdir,
                                                const std::function<bool()>& become) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(out[0]);
    ::alarm(10);
    if (!become()) ::_exit(0);  // nothing written
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    const std::string found = temp_folder().string();
    ::_exit(::write(out[1], found.data(), found.size()) == static_cast<ssize_t>(found.size()) ? 0
                                                                                              : 11);
  }
  ::close(out[1]);
  std::string found;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    found.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return found;
}

// A folder that this process may not write into is no temporary folder for it: "/tmp", as for
// a folder that is not there. Root may write anywhere its rights go, so as root the case runs
// as another user; beside it, a folder that user may write, which it gets.
TEST(TempFolder, AFolderItMayNotWriteIsPassedOver) {
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path closed = dir / "closed";
  const fs::path open = dir / "open";
  fs::create_directory(closed);
  fs::create_directory(open);
  fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  fs::permissions(open, fs::perms::all);
  const bool root = ::geteuid() == 0;
  const auto other_user = [root] {
    return !root || (::setgid(65534) == 0 && ::setuid(65534) == 0);
  };
  const auto given_open = temp_folder_in_child(open, other_user);
  ASSERT_TRUE(given_open);
  ASSERT_FALSE(given_open->empty()) << "could not become user 65534";
  if (*given_open != open.string()) {
    GTEST_SKIP() << (root ? "user 65534" : "this user") << " cannot reach " << open
                 << " (the test's temporary folder lies in a closed one)";
  }
  EXPECT_EQ(temp_folder_in_child(closed, other_user), std::optional<std::string>("/tmp"));
  fs::permissions(closed, fs::perms::owner_all);
}

// A read-only mount denies root too: its folder is passed over whoever runs (another user
// mounts it as root of a user namespace of its own).
TEST(TempFolder, AReadOnlyMountIsPassedOver) {
  test::TempDir dir;
  const fs::path mounted = dir / "ro";
  fs::create_directory(mounted);
  const auto read_only = [&mounted] {
    return test::enter_namespaces_as_root(CLONE_NEWNS).empty() &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(mounted.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ==
               0;
  };
  const auto given = temp_folder_in_child(mounted, read_only);
  ASSERT_TRUE(given);
  if (given->empty()) {
    GTEST_SKIP() << "cannot mount a read-only folder in a mount namespace of its own here (as "
                    "root, or as root of a user namespace of its own)";
  }
  EXPECT_EQ(*given, "/tmp");
  EXPECT_EQ(temp_folder_in_child(mounted, [] { return true; }), mounted.string())
      << "writable without the mount";
}

TEST(PidFromText, TakesOnlyAWholePositiveDecimal) {
  EXPECT_EQ(pid_from_text("4242"), 4242);
  for (const char* bad : {"", "0", "042", "-1", "+1", "12a", "a12", "99999999999999999999"}) {
    EXPECT_EQ(pid_from_text(bad), std::nullopt) << bad;
  }
}

/// `dir` / `name` opened and locked as a writer holds what it owns.
File held(const fs::path& dir, const std::string& name) {
  File fd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(fd.fd(), 0) << name;
  EXPECT_TRUE(hold_entry_at(AT_FDCWD, (dir / name).c_str(), fd.fd())) << name;
  return fd;
}

// A sweep removes the files and folder trees that no one holds, whatever pid their names carry
// (a gone writer's, a living unrelated process's, this process's own), and keeps every held
// one, of this process or another; a link inside a removed tree is removed, never followed.
TEST(RemoveDeadWritersEntries, RemovesWhatNoOneHoldsAndNothingElse) {
  test::TempDir temp;
  test::TempDir outside;
  const fs::path dir = temp.path();
  const std::string file_writer = std::to_string(gone_pid());
  const std::string tree_writer = std::to_string(gone_pid());
  const std::string link_writer = std::to_string(gone_pid());
  const std::string self = std::to_string(::getpid());

  std::ofstream(outside / "keep") << "precious";
  std::ofstream(dir / ("left." + file_writer)) << "file";
  const fs::path tree = dir / ("left." + tree_writer);
  fs::create_directories(tree / "deep" / "er");
  std::ofstream(tree / "deep" / "er" / "data") << "x";
  fs::create_symlink(outside.path(), tree / "deep" / "link");
  fs::create_symlink(outside / "keep", dir / ("left." + link_writer));
  std::ofstream(dir / "left.1") << "pid 1 lives, but holds nothing";
  std::ofstream(dir / ("left." + self)) << "named mine, not held";
  std::ofstream(dir / ("other." + file_writer)) << "not ours";
  std::ofstream(dir / "aged") << "old";
  // Held: by a living child (another process), by this one, and a folder held through its fd.
  std::ofstream(dir / "left.2") << "held by another process";
  fs::create_directory(dir / "left.3");
  std::ofstream(dir / "left.3" / "data") << "x";
  std::ofstream(dir / "left.4") << "held here";
  std::ofstream(dir / "aged-held") << "old but held";
  test::EntryHolder holder({dir / "left.2"});
  ASSERT_TRUE(holder.holds());
  File folder(::open((dir / "left.3").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(hold_entry_at(AT_FDCWD, (dir / "left.3").c_str(), folder.fd()));
  const File four = held(dir, "left.4");
  const File aged = held(dir, "aged-held");

  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  remove_dead_writers_entries(fd, test_writer, [](int, const char* name) {
    return std::string_view(name).starts_with("aged");
  });
  const bool child_still_held = entry_is_held(fd, "left.2");
  ::close(fd);
  holder.kill();

  std::vector<std::string> expected = {"left.2", "left.3", "left.4", "other." + file_writer,
                                       "aged-held"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_TRUE(child_still_held);
  EXPECT_EQ(names_in(dir / "left.3"), std::vector<std::string>{"data"});
  EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"keep"});
  std::ifstream in(outside / "keep");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "precious");
}

// Once its holder is gone (killed: the kernel lets go of the lock), an entry is swept; an entry
// that goes with another is kept while that one is held, and swept with it.
TEST(RemoveDeadWritersEntries, SweepsWhatAKilledHolderHeldAndWhatGoesWithIt) {
  test::TempDir temp;
  const fs::path dir = temp.path();
  for (const char* name : {"left.7", "left.7.aux", "left.8", "left.8.aux", "left.9.aux"})
    std::ofstream(dir / name) << "x";
  const WriterOfName writer = [](std::string_view name) -> std::optional<pid_t> {
    if (name.ends_with(".aux")) name.remove_suffix(4);
    return test_writer(name);
  };
  const OwnerOfName owner = [](std::string_view name) -> std::optional<std::string> {
    if (!name.ends_with(".aux")) return std::nullopt;
    return std::string(name.substr(0, name.size() - 4));
  };
  test::EntryHolder holder({dir / "left.7", dir / "left.8"});
  ASSERT_TRUE(holder.holds());
  remove_dead_writers_entries(dir, writer, owner);
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"left.7", "left.7.aux", "left.8", "left.8.aux"}));

  holder.kill();
  remove_dead_writers_entries(dir, writer, owner);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{});
}

// A writer's entry that a sweep removed between its creation and its lock is told apart: the
// lock is then on an entry no name leads to.
TEST(HoldEntryAt, FailsForAnEntryRemovedBeforeTheLock) {
  test::TempDir temp;
  const fs::path path = temp.path() / "entry";
  std::ofstream(path) << "x";
  File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.fd(), 0);
  fs::remove(path);
  EXPECT_FALSE(hold_entry_at(AT_FDCWD, path.c_str(), fd.fd()));
  std::ofstream(path) << "another";
  EXPECT_FALSE(hold_entry_at(AT_FDCWD, path.c_str(), fd.fd()));

  const File dir(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto made = create_held_dir_at(dir.fd(), "d", 0700);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(entry_is_held(dir.fd(), "d"));
  made->close();
  EXPECT_FALSE(entry_is_held(dir.fd(), "d"));
  EXPECT_EQ(create_held_dir_at(dir.fd(), "d", 0700).error(), std::errc::file_exists);
}

// A file that another writer made (and closed) is held from the hold on, until the descriptor
// closes; a missing name or a link is not held.
TEST(HoldFileAt, HoldsAFileMadeElsewhereUntilItsDescriptorCloses) {
  test::TempDir temp;
  std::ofstream(temp.path() / "made") << "x";
  fs::create_symlink("made", temp.path() / "link");
  const File dir(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(entry_is_held(dir.fd(), "made"));
  File held = hold_file_at(dir.fd(), "made");
  ASSERT_GE(held.fd(), 0);
  EXPECT_TRUE(entry_is_held(dir.fd(), "made"));
  held.close();
  EXPECT_FALSE(entry_is_held(dir.fd(), "made"));
  EXPECT_LT(hold_file_at(dir.fd(), "missing").fd(), 0);
  EXPECT_LT(hold_file_at(dir.fd(), "link").fd(), 0);
}

// Sweeps running all the time in other processes never take a writer's fresh entry: one that a
// sweep removes between its creation and its lock is made again, and once held it stays.
TEST(HoldEntryAt, EntriesMadeWhileOtherProcessesSweepStayTheirWriters) {
  test::TempDir temp;
  const fs::path dir = temp.path();
  const WriterOfName any = [](std::string_view name) -> std::optional<pid_t> {
    if (!name.starts_with(".w-") && !name.starts_with(".d-")) return std::nullopt;
    return 1;
  };
  std::vector<pid_t> sweepers;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) remove_dead_writers_entries(dir, any);
    }
    sweepers.push_back(child);
  }
  const File parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int lost = 0;
  int failed = 0;
  for (int i = 0; i < 300 && failed == 0; ++i) {
    auto file = create_temp_file(dir, ".w-");
    const std::string name = ".d-" + std::to_string(i);
    auto folder = create_held_dir_at(parent.fd(), name, 0700);
    if (!file || !folder) {
      ++failed;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    struct stat st {};
    lost += ::stat(file->path.c_str(), &st) != 0 ? 1 : 0;
    lost += ::fstatat(parent.fd(), name.c_str(), &st, 0) != 0 ? 1 : 0;
    ::unlink(file->path.c_str());
    ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
  }
  for (const pid_t child : sweepers) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(lost, 0);
}

TEST(SweptTempFile, CarriesItsWriterAndSweepsOnlyTheSameKindOfGoneWriters) {
  test::TempDir temp;
  const fs::path dir = temp.path();
  const std::string gone = std::to_string(gone_pid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> left = {
      ".dl-abc123." + gone + ".zip",  // a killed writer's: swept
      ".dl-abc456." + self + ".zip",  // one in use (this process, held): kept
      ".dl-abc12." + gone + ".zip",   // not six random characters
      ".dl-abc-23." + gone + ".zip",
      ".dl-abc123." + gone + ".sh",  // another kind
      ".dl-abc123.0" + gone + ".zip", "dl-abc123." + gone + ".zip",
  };
  for (const std::string& name : left) std::ofstream(dir / name) << "x";
  const File in_use = held(dir, left[1]);

  auto made = create_swept_temp_file(dir, ".dl-", ".zip");
  ASSERT_TRUE(made) << made.error().message();
  const std::string name = made->path.filename().string();
  EXPECT_EQ(swept_temp_file_writer(name, ".dl-", ".zip"), ::getpid()) << name;
  EXPECT_EQ(made->path.parent_path(), dir);

  std::vector<std::string> expected(left.begin() + 1, left.end());
  expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);

  struct Case {
    std::string name;
    std::optional<pid_t> writer;
  } cases[] = {
      {".dl-aB3xY9.42.zip", 42},          {".dl-aB3xY9.42", std::nullopt},
      {".dl-aB3xY9..zip", std::nullopt},  {".dl-aB3xY9.4a.zip", std::nullopt},
      {".dl-aB3xY942.zip", std::nullopt}, {".dl-.42.zip", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(swept_temp_file_writer(c.name, ".dl-", ".zip"), c.writer) << c.name;
  EXPECT_EQ(swept_temp_file_writer(".bin-aB3xY9.42", ".bin-", ""), 42);
}

// A scratch folder is held while its object lives: another writer's sweep keeps it, and sweeps
// one whose writer was killed; it goes with everything in it when its object does, and stays,
// no longer held, once released.
TEST(ScratchFolder, IsSweptOnlyOnceItsWriterIsGoneAndGoesWithItsObject) {
  test::TempDir temp;
  const fs::path dir = temp.path();
  std::string killed_writers;
  {
    // A killed writer's folder, with what it had written.
    test::HoldingChild killed([&] {
      auto made = make_scratch_folder(dir, ".scratch-");
      if (!made) return false;
      std::ofstream(made->path() / "part") << "x";
      new ScratchFolder(std::move(*made));  // held until the child is killed
      return true;
    });
    ASSERT_TRUE(killed.holds());
    ASSERT_EQ(names_in(dir).size(), 1u);
    killed_writers = names_in(dir).front();
    auto alive = make_scratch_folder(dir, ".scratch-");  // sweeps, while the child lives
    ASSERT_TRUE(alive) << alive.error().message();
    EXPECT_EQ(names_in(dir).size(), 2u) << "a living writer's folder was swept";
  }
  auto next = make_scratch_folder(dir, ".scratch-");
  ASSERT_TRUE(next) << next.error().message();
  const std::string name = next->path().filename().string();
  EXPECT_EQ(swept_temp_file_writer(name, ".scratch-", ""), ::getpid()) << name;
  EXPECT_EQ(names_in(dir), std::vector<std::string>{name}) << killed_writers << " stayed";

  std::ofstream(next->path() / "data") << "x";
  ScratchFolder moved(std::move(*next));
  EXPECT_TRUE(next->path().empty());
  { const ScratchFolder gone(std::move(moved)); }
  EXPECT_EQ(names_in(dir), std::vector<std::string>{});

  fs::path kept_path;
  {
    auto kept = make_scratch_folder(dir, ".scratch-");
    ASSERT_TRUE(kept);
    kept_path = kept->path();
    kept->release();
    EXPECT_TRUE(kept->path().empty());
  }
  EXPECT_TRUE(fs::is_directory(kept_path));
}

}  // namespace
}  // namespace ovix::platform
