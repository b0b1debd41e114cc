/*
 * Drives SdkLogFileWriter against real files in a temporary folder and compares the bytes on disk
 * with exact expected text. Time comes from a fake clock that moves only when a test advances it,
 * so the one-second retry pause is checked to the millisecond without sleeping. Failure reports go
 * to a descriptor opened on report.txt instead of standard error, which lets a test read them back
 * or show that nothing was reported.
 */
#include "sdk/logs/log_file_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "sdk/logs/log_line.hpp"
#include "sdk/logs/log_test_support.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using testing::FakeLogClock;
using testing::kDec21;
using testing::read_file;

// Days count from 1970-01-01: 1797811200 / 86400 = 20808 exactly, so kDec21 is the first second of
// this day.
constexpr DayKey kDay21 = 20808;  // 2026-12-21

class LogFileWriterTest : public ::testing::Test {
 protected:
  LogFileWriterTest() {
    // The file starts empty, so a test can compare its whole content with the reports it expects.
    report_fd_ = ::open((dir / "report.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  ~LogFileWriterTest() override { ::close(report_fd_); }

  std::string line(std::int64_t utc, std::string_view message) {
    return format_log_line(SysTime(std::chrono::seconds(utc)), Level::Info, message);
  }

  // Must stay ahead of `home`, whose initializer reads dir.path(): members are built in
  // declaration order.
  test::TempDir dir;
  testing::ScopedHome home{dir.path()};
  FakeLogClock clock{kDec21 + 10};
  int report_fd_ = -1;
};

TEST_F(LogFileWriterTest, AppendsThroughTheBufferUntilFlushed) {
  ASSERT_EQ(utc_day(clock.utc_now()), kDay21);
  SdkLogFileWriter writer(dir / "logs", true, clock, report_fd_);
  const fs::path file = dir / "logs" / "sdk_2026-12-21.log";
  EXPECT_EQ(writer.file_path(kDay21), file);
  // Opening the file beforehand matters: a line that has to open it is flushed at once, and the
  // check for an empty file below would then fail.
  ASSERT_TRUE(writer.ensure_open(kDay21));
  EXPECT_TRUE(fs::is_regular_file(file));

  EXPECT_TRUE(writer.write_line(kDay21, line(kDec21 + 10, "one")));
  EXPECT_TRUE(writer.write_line(kDay21, line(kDec21 + 11, "two")));
  EXPECT_EQ(read_file(file), "");  // still in the buffer
  EXPECT_TRUE(writer.flush());
  EXPECT_EQ(read_file(file),
            "[2026-12-21T00:00:10 INFO  ovix_sdk] one\n[2026-12-21T00:00:11 INFO  ovix_sdk] two\n");
  // An empty line returns false although nothing failed.
  EXPECT_FALSE(writer.write_line(kDay21, ""));
}

TEST_F(LogFileWriterTest, ANewDayClosesTheOldFileAndCleansOldFiles) {
  fs::create_directories(dir / "logs");
  // With the file of the 21st there are ten, so its cleaning removes the 1st to the 3rd. Opening
  // the 22nd makes eight and removes the 4th.
  for (int day = 1; day <= 9; ++day) {
    testing::touch(dir / "logs" / ("sdk_2026-12-0" + std::to_string(day) + ".log"));
  }
  SdkLogFileWriter writer(dir / "logs", true, clock, report_fd_);
  ASSERT_TRUE(writer.write_line(kDay21, line(kDec21 + 86399, "before midnight")));
  // Second 86400 is 00:00:00 of the 22nd. The day argument picks the file; the fake clock still
  // stands on the 21st.
  ASSERT_TRUE(writer.write_line(kDay21 + 1, line(kDec21 + 86400, "after midnight")));
  ASSERT_TRUE(writer.flush());

  EXPECT_EQ(read_file(dir / "logs" / "sdk_2026-12-21.log"),
            "[2026-12-21T23:59:59 INFO  ovix_sdk] before midnight\n");
  EXPECT_EQ(read_file(dir / "logs" / "sdk_2026-12-22.log"),
            "[2026-12-22T00:00:00 INFO  ovix_sdk] after midnight\n");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "logs")) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"sdk_2026-12-05.log", "sdk_2026-12-06.log", "sdk_2026-12-07.log",
                                   "sdk_2026-12-08.log", "sdk_2026-12-09.log", "sdk_2026-12-21.log",
                                   "sdk_2026-12-22.log"}));
}

TEST_F(LogFileWriterTest, PausesWhileADirectoryStandsAtTheFileNameAndResumesWithANote) {
  const fs::path file = dir / "logs" / "sdk_2026-12-21.log";
  fs::create_directories(file);
  SdkLogFileWriter writer(dir / "logs", false, clock, report_fd_);

  // The fake steady clock starts at 1000000 ms, so this failure sets the retry deadline to
  // 1001000.
  EXPECT_FALSE(writer.write_line(kDay21, line(kDec21 + 10, "lost while blocked")));
  EXPECT_TRUE(writer.paused());
  const std::string report =
      "\nFailed to open SDK log file " + file.string() +
      ": SDK log destination must be a regular file. Retrying after 1 second.\n";
  EXPECT_EQ(read_file(dir / "report.txt"), report);

  // A second later the directory still stands there: the next attempt fails again, silently.
  clock.advance(std::chrono::seconds(1));
  // This attempt at 1001000 fails too and moves the deadline to 1002000. The writer is therefore
  // still paused 999 ms later and may try again 1 ms after that.
  EXPECT_FALSE(writer.write_line(kDay21, line(kDec21 + 11, "lost again")));
  EXPECT_TRUE(fs::is_directory(file));

  fs::remove(file);
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(writer.write_line(kDay21, line(kDec21 + 11, "lost in the pause")));
  EXPECT_FALSE(fs::exists(file));  // no attempt at the disk during the pause

  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(writer.write_line(kDay21, line(kDec21 + 12, "kept")));
  EXPECT_FALSE(writer.paused());
  // The note takes its time from the fake clock, which began at second 10 and advanced by 1000 +
  // 999 + 1 ms, hence 00:00:12. It comes before the line that reopened the file.
  EXPECT_EQ(read_file(file),
            "[2026-12-21T00:00:12 WARN  ovix_sdk] SDK file logging resumed after an interruption. "
            "Some messages may have been lost.\n"
            "[2026-12-21T00:00:12 INFO  ovix_sdk] kept\n");
  EXPECT_EQ(read_file(dir / "report.txt"), report);
}

TEST_F(LogFileWriterTest, QuietWriterReportsOnlyARefusedDestination) {
  // A folder that cannot be made: quiet.
  testing::touch(dir / "occupied");
  // `occupied` is a regular file, so no folder can be created below it. Quiet mode keeps such an
  // ordinary failure off the report.
  SdkLogFileWriter blocked(dir / "occupied" / "logs", true, clock, report_fd_);
  EXPECT_FALSE(blocked.ensure_open(kDay21));
  EXPECT_EQ(read_file(dir / "report.txt"), "");

  // Something that is no regular file at the file's name: refused, and told once.
  fs::create_directories(dir / "logs" / "sdk_2026-12-21.log");
  SdkLogFileWriter writer(dir / "logs", true, clock, report_fd_);
  EXPECT_FALSE(writer.ensure_open(kDay21));
  // This call falls into the pause begun by the one before, so the report appears only once.
  EXPECT_FALSE(writer.write_line(kDay21, line(kDec21, "x")));
  EXPECT_EQ(read_file(dir / "report.txt"),
            "\nFailed to open SDK log file " + (dir / "logs" / "sdk_2026-12-21.log").string() +
                ": SDK log destination must be a regular file. Retrying after 1 second.\n");
}

TEST_F(LogFileWriterTest, RefusesALinkedLogFolder) {
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "logs");
  SdkLogFileWriter writer(dir / "logs", true, clock, report_fd_);
  // Here the folder itself is the link, and the reason names the folder. The refusal is reported
  // even though the writer is quiet.
  EXPECT_FALSE(writer.write_line(kDay21, line(kDec21, "x")));
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  EXPECT_EQ(read_file(dir / "report.txt"), "\nFailed to open SDK log file " +
                                               (dir / "logs" / "sdk_2026-12-21.log").string() +
                                               ": log directory " + (dir / "logs").string() +
                                               " is a symbolic link. Retrying after 1 second.\n");
}

TEST_F(LogFileWriterTest, RefusesALinkAtTheFileName) {
  fs::create_directories(dir / "logs");
  testing::touch(dir / "elsewhere.txt");
  // The link leads to an existing regular file, so a check that followed links would accept it and
  // the line would land in elsewhere.txt.
  fs::create_symlink(dir / "elsewhere.txt", dir / "logs" / "sdk_2026-12-21.log");
  SdkLogFileWriter writer(dir / "logs", false, clock, report_fd_);
  EXPECT_FALSE(writer.write_line(kDay21, line(kDec21, "never through a link")));
  EXPECT_EQ(read_file(dir / "elsewhere.txt"), "");
  EXPECT_NE(read_file(dir / "report.txt").find("SDK log destination must be a regular file"),
            std::string::npos);
}

TEST_F(LogFileWriterTest, LinesBeyondTheBufferReachTheFileInOrder) {
  SdkLogFileWriter writer(dir.path(), true, clock, report_fd_);
  std::string expected;
  // Longer than the buffer even before the 38 bytes of line framing. The three lines are 40038,
  // 65584 and 30038 bytes, so the comparison shows any loss or swap between buffered and larger
  // writes.
  const std::string big(SdkLogFileWriter::kBufferSize + 10, 'b');
  for (const std::string& text : {std::string(40000, 'a'), big, std::string(30000, 'c')}) {
    const std::string l = line(kDec21, text);
    expected += l;
    ASSERT_TRUE(writer.write_line(kDay21, l));
  }
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(read_file(dir / "sdk_2026-12-21.log"), expected);
}

}  // namespace
}  // namespace ovix::sdk
