/*
 * Checks the error-code file from the format of one line up to the process-wide writer. The file
 * tests call the append function directly in temporary folders, with limits chosen to hit or miss
 * the rotation. One writer test runs the loop on a private queue, while the last two go through
 * the process's own writer, which outlives a single test, and therefore point the log directory at
 * a fresh home first.
 */
#include "sdk/faults/error_code_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sdk/logs/log_dir.hpp"
#include "sdk/logs/sdk_logger.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

TEST(ErrorCodeLogLine, LocalTimeLevelColumnsAndEscapes) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 10;
  t.tm_mday = 23;
  t.tm_hour = 8;
  t.tm_min = 5;
  t.tm_sec = 9;
  // "WARN" is padded to five columns, hence two spaces before the name; "ERROR" below fills them.
  EXPECT_EQ(error_code_file_line(t, Level::Warn, "a b"),
            "[2026-11-23T08:05:09 WARN  ovix_sdk] a b\n");
  // The line break comes out as visible text, so a message cannot fake a second log entry.
  EXPECT_EQ(error_code_file_line(t, Level::Error, "SN\r\n[INFO] x"),
            "[2026-11-23T08:05:09 ERROR ovix_sdk] SN\\r\\n[INFO] x\n");
}

// `resize_file` needs an existing file, so an empty one is created and closed first.
void make_file_of_size(const fs::path& path, std::uint64_t size) {
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, size);  // sparse: no 50 MiB written
}

// The line has 21 bytes. On top of 52,428,779 existing bytes it reaches the limit of 52,428,800
// exactly and stays; with one byte more the total is 52,428,801 and the file is moved.
TEST(ErrorCodeLogFile, RotatesOnlyWhenTheLineWouldExceedTheLimit) {
  const std::string line = "[x INFO  ovix_sdk] y\n";
  const struct {
    std::uint64_t existing;
    bool rotates;
  } cases[] = {
      {kErrorCodeLogLimit - line.size(), false},
      {kErrorCodeLogLimit - line.size() + 1, true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path log = dir / "logs" / "error_codes.log";
    fs::create_directories(log.parent_path());
    make_file_of_size(log, c.existing);
    append_error_code_line(log, line, kErrorCodeLogLimit);
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(log.string() + ".1"), c.existing);
      EXPECT_EQ(test::read_file(log), line);
    } else {
      EXPECT_FALSE(fs::exists(log.string() + ".1"));
      // A file exactly as large as the limit is allowed.
      EXPECT_EQ(fs::file_size(log), kErrorCodeLogLimit);
    }
    EXPECT_TRUE(fs::exists(log.string() + ".lock"));
  }
}

TEST(ErrorCodeLogFile, KeepsOneOlderGenerationAndCreatesTheFolder) {
  test::TempDir dir;
  const fs::path log = dir / "a" / "b" / "error_codes.log";
  // With a limit of 8, the two lines of 4 bytes fill the file exactly. The third has 6, and 8 + 6
  // = 14 exceeds the limit, so the first two move together to ".1".
  append_error_code_line(log, "one\n", 8);
  append_error_code_line(log, "two\n", 8);
  append_error_code_line(log, "three\n", 8);
  EXPECT_EQ(test::read_file(log), "three\n");
  EXPECT_EQ(test::read_file(log.string() + ".1"), "one\ntwo\n");
}

TEST(ErrorCodeLogFile, RefusesLinkedFiles) {
  test::TempDir dir;
  const fs::path log = dir / "error_codes.log";
  const fs::path elsewhere = dir / "target";
  test::write_file(elsewhere, "keep\n");
  // The log itself is the link here. The append must neither follow it nor rename it, so the
  // target keeps its text.
  fs::create_symlink(elsewhere, log);
  append_error_code_line(log, "line\n", kErrorCodeLogLimit);
  EXPECT_EQ(test::read_file(elsewhere), "keep\n");
}

TEST(ErrorCodeLogFile, ProcessesInterleaveWholeLines) {
  test::TempDir dir;
  const fs::path log = dir / "error_codes.log";
  // Long lines of one letter each: a write that another process broke into would show up as a
  // mixed or shortened line. All 100 lines take about 300 KB, far below the limit, so no rotation
  // hides some of them.
  const std::string a(3000, 'a'), b(3000, 'b');
  std::vector<pid_t> children;
  for (const std::string* text : {&a, &b}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through `_exit`, so it runs neither the destructor of `dir`, which the
    // parent still uses, nor the rest of the test program.
    if (pid == 0) {
      for (int i = 0; i < 50; ++i) append_error_code_line(log, *text + "\n", kErrorCodeLogLimit);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Both children must have finished before the file is read.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  std::ifstream in(log);
  std::string got;
  int lines = 0;
  while (std::getline(in, got)) {
    ++lines;
    ASSERT_TRUE(got == a || got == b);
  }
  EXPECT_EQ(lines, 100);
}

TEST(ErrorCodeWriter, FlushWaitsForQueuedLinesAndEndsWithItsSenders) {
  test::TempDir dir;
  const fs::path log = dir / "error_codes.log";
  const fs::path other = dir / "other" / "error_codes.log";
  auto [tx, rx] = base::channel::make_queue<ErrorCodeWriterMessage>(kErrorCodeQueueCapacity);
  std::thread thread(
      [rx = std::move(rx)]() mutable { run_error_code_writer(std::move(rx), 1 << 20); });
  ASSERT_TRUE(tx.try_send(QueuedErrorCodeLine{log, "first\n"}));
  ASSERT_TRUE(tx.try_send(QueuedErrorCodeLine{other, "elsewhere\n"}));
  ASSERT_TRUE(tx.try_send(QueuedErrorCodeLine{log, "second\n"}));
  auto [flush, answered] = base::channel::make_flush_request();
  // Queued last, so its answer implies that the three lines before it were handled. That makes the
  // files readable without a sleep.
  ASSERT_TRUE(tx.try_send(ErrorCodeWriterMessage{std::move(flush)}));
  ASSERT_TRUE(answered.recv_for(std::chrono::seconds(5)).has_value());
  // Each line in its own file, in the order written.
  EXPECT_EQ(test::read_file(log), "first\nsecond\n");
  EXPECT_EQ(test::read_file(other), "elsewhere\n");
  { auto gone = std::move(tx); }
  // The only sender died with `gone` at the closing brace. That lets the loop return; with a
  // sender left, this join would wait forever.
  thread.join();
}

// The process's one writer starts with the first line; a log directory set after that moves
// the lines that follow, and the earlier file keeps only its own.
TEST(ErrorCodeWriter, ProcessWriterFollowsTheLogDirectory) {
  testing::TestHome home;
  ASSERT_TRUE(set_sdk_log_dir(home.path() / "logs"));
  flush_error_code_log(std::chrono::milliseconds(10));  // no writer yet: returns at once
  // `file_only` changes the target in the ordinary log; the line reaches the file either way.
  write_error_code_line(true, Level::Error, "X node state=active");
  write_error_code_line(false, Level::Info, "second");
  flush_error_code_log(std::chrono::seconds(5));
  const fs::path first = home.path() / "logs" / "error_codes.log";
  const std::string text = test::read_file(first);
  // Matched from the level onwards, since the time in front differs from run to run.
  EXPECT_NE(text.find(" ERROR ovix_sdk] X node state=active\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO  ovix_sdk] second\n"), std::string::npos) << text;
  EXPECT_EQ(error_code_log_path(), first);

  ASSERT_TRUE(set_sdk_log_dir(home.path() / "moved"));
  write_error_code_line(false, Level::Warn, "after the move");
  flush_error_code_log(std::chrono::seconds(5));
  const fs::path moved = home.path() / "moved" / "error_codes.log";
  EXPECT_EQ(error_code_log_path(), moved);
  const std::string later = test::read_file(moved);
  EXPECT_NE(later.find(" WARN  ovix_sdk] after the move\n"), std::string::npos) << later;
  EXPECT_EQ(later.find("second"), std::string::npos) << later;
  // Comparing with the text read before the move shows that nothing was added to the old file.
  EXPECT_EQ(test::read_file(first), text);
}

// The process's shut-down flush of its logs waits for the error-code lines queued before it.
TEST(ErrorCodeWriter, TheShutDownFlushWritesTheQueuedLines) {
  testing::TestHome home;
  ASSERT_TRUE(set_sdk_log_dir(home.path() / "logs"));
  // 200 lines stay below the queue's capacity of 256, so none is dropped even if the writer has
  // not taken one yet. As the queue keeps its order, finding the last line is enough.
  for (int i = 0; i < 200; ++i) write_error_code_line(true, Level::Warn, fmt::format("line {}", i));
  flush_sdk_log();
  const std::string text = test::read_file(home.path() / "logs" / "error_codes.log");
  EXPECT_NE(text.find(" WARN  ovix_sdk] line 199\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace ovix::sdk
