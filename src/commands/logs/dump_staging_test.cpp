#include "commands/logs/dump_staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/user_namespace.hpp"

namespace ovix::cli::logs {
namespace {

namespace fs = std::filesystem;
using test::file_names;
using test::read_file;
using test::write_file;

const std::string kSnapshot = "ZH2K01_20270103-101500_device.json";
const std::string kFlash = "ZH2K01_20270103-101500_flash.jsonl";

/// A staging folder with the device's two files in it.
DumpStaging staged_pair(const fs::path& dir) {
  auto staging = DumpStaging::make(dir);
  EXPECT_TRUE(staging) << staging.error().message();
  write_file(staging->path() / kSnapshot, "{\"snapshot\": 1}\n");
  write_file(staging->path() / kFlash, "{\"line\": 1}\n");
  return std::move(*staging);
}

TEST(DumpStaging, BothFilesLandUnderTheirNamesAndTheFolderGoes) {
  test::TempDir dir;
  write_file(dir.path() / kFlash, "an older file of that name");
  std::vector<std::vector<std::string>> seen_between;
  {
    DumpStaging staging = staged_pair(dir.path());
    auto published = staging.publish({kSnapshot, kFlash}, [&] {
      seen_between.push_back(file_names(dir.path()));
      seen_between.push_back(file_names(staging.path()));
    });
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(*published, (std::vector<fs::path>{dir.path() / kSnapshot, dir.path() / kFlash}));
  }
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{kSnapshot, kFlash}))
      << "the staging folder went";
  EXPECT_EQ(read_file(dir.path() / kFlash), "{\"line\": 1}\n") << "a regular file is replaced";
  // Between the two: the first landed, the second still waits beside the mark.
  ASSERT_EQ(seen_between.size(), 2u);
  EXPECT_EQ(seen_between[1], (std::vector<std::string>{".publishing", kFlash}));
  EXPECT_EQ(seen_between[0].size(), 3u);  // the staging folder, the snapshot, the older flash log
}

TEST(DumpStaging, ANameTakenByAnotherKindOfFileLandsNeitherFile) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / kFlash).c_str(), 0600), 0);
  {
    DumpStaging staging = staged_pair(dir.path());
    auto published = staging.publish({kSnapshot, kFlash});
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(),
              "failed to publish " + (dir.path() / kFlash).string() + ": it is not a regular file");
    // The snapshot went back: nothing of the device is beside the FIFO.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / kSnapshot)));
  }
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / kFlash).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{kFlash});
}

/// The folder a killed writer left: its name, no holder, and what was in it.
fs::path left_folder(const fs::path& dir, bool marked, const std::vector<std::string>& files) {
  const fs::path folder = dir / ".dump-Ab3dE9.4194000";
  fs::create_directory(folder);
  if (marked) write_file(folder / ".publishing", "");
  for (const std::string& name : files) write_file(folder / name, "staged " + name);
  // A half-made snapshot of the writer's atomic write, and the flash log's scratch folder.
  fs::create_directory(folder / ".flash-Xy12zQ.4194000");
  write_file(folder / ".flash-Xy12zQ.4194000" / "flash.jsonl", "half");
  return folder;
}

TEST(DumpStaging, TheNextDumpFinishesAPublishingThatWasCutShortAndDropsAnUnfinishedOne) {
  struct Case {
    const char* name;
    bool marked;
    std::vector<std::string> landed;  ///< moved out before the writer was killed
    std::vector<std::string> left;    ///< still in its folder
    std::vector<std::string> after;   ///< the output folder once the next dump began
  };
  const Case cases[] = {
      {"killed between the files", true, {kSnapshot}, {kFlash}, {kSnapshot, kFlash}},
      {"killed once marked", true, {}, {kSnapshot, kFlash}, {kSnapshot, kFlash}},
      {"killed after both", true, {kSnapshot, kFlash}, {}, {kSnapshot, kFlash}},
      {"killed while staging", false, {}, {kSnapshot, kFlash}, {}},
      {"killed with one staged", false, {}, {kSnapshot}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (const std::string& name : c.landed) write_file(dir.path() / name, "landed " + name);
    left_folder(dir.path(), c.marked, c.left);
    auto next = DumpStaging::make(dir.path());
    ASSERT_TRUE(next) << next.error().message();
    std::vector<std::string> names = file_names(dir.path());
    std::erase(names, next->path().filename().string());
    EXPECT_EQ(names, c.after);
    for (const std::string& name : c.after) {
      const bool was_landed = std::find(c.landed.begin(), c.landed.end(), name) != c.landed.end();
      EXPECT_EQ(read_file(dir.path() / name), (was_landed ? "landed " : "staged ") + name);
    }
  }
}

TEST(DumpStaging, TheSweepMovesOnlyADumpsFilesAndReplacesNothing) {
  test::TempDir dir;
  write_file(dir.path() / kFlash, "made since");
  left_folder(dir.path(), true, {kSnapshot, kFlash, "notes.txt"});
  // A flash log's scratch folder of an earlier version's killed dump.
  fs::create_directory(dir.path() / ".flash-Qw12Er.4194001");
  write_file(dir.path() / ".flash-Qw12Er.4194001" / "flash.jsonl", "half");
  DumpStaging::sweep(dir.path());
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{kSnapshot, kFlash}));
  EXPECT_EQ(read_file(dir.path() / kFlash), "made since");
  EXPECT_EQ(read_file(dir.path() / kSnapshot), "staged " + kSnapshot);
}

// A marked folder of another user's (a dump run by someone else into a shared folder): its
// files are not this user's to publish, and none of them lands.
TEST(DumpStaging, TheSweepMovesNothingOutOfAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << test::kOtherUserFolderNeedsRoot;
  test::TempDir dir;
  const fs::path folder = left_folder(dir.path(), true, {kSnapshot, kFlash});
  constexpr uid_t kOther = 4242;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    ASSERT_EQ(::lchown(entry.path().c_str(), kOther, kOther), 0);
  ASSERT_EQ(::lchown(folder.c_str(), kOther, kOther), 0);
  DumpStaging::sweep(dir.path());
  EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{}) << "nothing landed";
}

TEST(DumpStaging, AFolderItsWriterStillHoldsIsLeftAlone) {
  test::TempDir dir;
  DumpStaging first = staged_pair(dir.path());
  auto second = DumpStaging::make(dir.path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(file_names(first.path()), (std::vector<std::string>{kSnapshot, kFlash}));
  EXPECT_EQ(file_names(dir.path()).size(), 2u) << "the two staging folders, nothing landed";
}

}  // namespace
}  // namespace ovix::cli::logs
