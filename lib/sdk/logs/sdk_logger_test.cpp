#include "sdk/logs/sdk_logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.hpp"
#include "sdk/logs/build_commit.hpp"
#include "sdk/logs/log_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_cpu.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using base::log::Level;
using base::log::Record;
using testing::FakeLogClock;
using testing::kDec21;
using testing::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SdkLoggerTest : public ::testing::Test {
 protected:
  SdkLoggerTest() {
    terminal_fd_ = ::open((dir / "terminal.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  ~SdkLoggerTest() override { ::close(terminal_fd_); }

  SdkLoggerOptions options() {
    SdkLoggerOptions o;
    o.directory = dir / "logs";
    o.clock = &clock;
    o.terminal_fd = terminal_fd_;
    return o;
  }
  std::string today_file() { return read_file(dir / "logs" / "sdk_2026-12-21.log"); }
  std::string terminal() { return read_file(dir / "terminal.txt"); }

  test::TempDir dir;
  testing::ScopedHome home{dir.path()};
  FakeLogClock clock{kDec21 + 3723};  // 2026-12-21T01:02:03Z
  int terminal_fd_ = -1;
};

TEST_F(SdkLoggerTest, WritesTheExactLineFormat) {
  SdkLogger logger(options());
  EXPECT_TRUE(fs::is_regular_file(dir / "logs" / "sdk_2026-12-21.log"));  // opened at start
  logger.log(Record{Level::Error, "ovix_sdk::device", "GET failed: no response"});
  logger.log(Record{Level::Warn, "ovix_client::manager", "heartbeat missed"});
  logger.log(Record{Level::Info, "ovix_sdk", "connected"});
  ASSERT_TRUE(logger.flush());
  EXPECT_EQ(today_file(),
            "[2026-12-21T01:02:03 ERROR ovix_sdk] GET failed: no response\n"
            "[2026-12-21T01:02:03 WARN  ovix_sdk] heartbeat missed\n"
            "[2026-12-21T01:02:03 INFO  ovix_sdk] connected\n");
  EXPECT_EQ(terminal(), "");  // file only
}

TEST_F(SdkLoggerTest, StartLinesNameTheFileAndTheSdkVersion) {
  SdkLogger logger(options());
  logger.log_start_lines();
  ASSERT_TRUE(logger.flush());
  const std::string path = (dir / "logs" / "sdk_2026-12-21.log").string();
  EXPECT_EQ(today_file(), "[2026-12-21T01:02:03 INFO  ovix_sdk] SDK log file: " + path +
                              "\n[2026-12-21T01:02:03 INFO  ovix_sdk] Ovix SDK 2026.11.9 (" +
                              std::string(sdk_git_commit().substr(0, 8)) + ")\n");
  EXPECT_EQ(std::string_view(kSdkVersion), "2026.11.9");
}

TEST_F(SdkLoggerTest, StartLinesFollowTheFilter) {
  auto o = options();
  o.level = Level::Warn;
  SdkLogger logger(std::move(o));
  logger.log_start_lines();
  ASSERT_TRUE(logger.flush());
  EXPECT_EQ(today_file(), "");
}

TEST_F(SdkLoggerTest, RecordsCrossingMidnightLandInTwoFiles) {
  SdkLogger logger(options());
  clock.set_utc(kDec21 + 86399);
  logger.log(Record{Level::Info, "ovix_sdk", "last of the 21st"});
  clock.set_utc(kDec21 + 86400);
  logger.log(Record{Level::Info, "ovix_sdk", "first of the 22nd"});
  ASSERT_TRUE(logger.flush());
  EXPECT_EQ(today_file(), "[2026-12-21T23:59:59 INFO  ovix_sdk] last of the 21st\n");
  EXPECT_EQ(read_file(dir / "logs" / "sdk_2026-12-22.log"),
            "[2026-12-22T00:00:00 INFO  ovix_sdk] first of the 22nd\n");
}

TEST_F(SdkLoggerTest, AFullQueueDropsAndALaterLineCountsTheDrops) {
  auto o = options();
  o.defer_writer = true;  // the writer is "slow": nothing leaves the queue yet
  SdkLogger logger(std::move(o));
  for (int i = 0; i < 3000; ++i) {
    logger.log(Record{Level::Info, "ovix_sdk", "line " + std::to_string(i)});
  }
  EXPECT_EQ(logger.pending_drops(), 3000u - kLogQueueCapacity);
  logger.start_writer();
  ASSERT_TRUE(logger.flush());

  const auto lines = lines_of(today_file());
  ASSERT_EQ(lines.size(), kLogQueueCapacity + 1);
  // One pass takes 1024 lines, then reports what was dropped.
  EXPECT_EQ(lines[0], "[2026-12-21T01:02:03 INFO  ovix_sdk] line 0");
  EXPECT_EQ(lines[1023], "[2026-12-21T01:02:03 INFO  ovix_sdk] line 1023");
  EXPECT_EQ(lines[1024],
            "[2026-12-21T01:02:03 WARN  ovix_sdk] logging sink overloaded: 952 message(s) dropped");
  EXPECT_EQ(lines[1025], "[2026-12-21T01:02:03 INFO  ovix_sdk] line 1024");
  EXPECT_EQ(lines[2048], "[2026-12-21T01:02:03 INFO  ovix_sdk] line 2047");
  EXPECT_EQ(logger.pending_drops(), 0u);

  // The count is reported once.
  logger.log(Record{Level::Info, "ovix_sdk", "calm again"});
  ASSERT_TRUE(logger.flush());
  EXPECT_EQ(lines_of(today_file()).back(), "[2026-12-21T01:02:03 INFO  ovix_sdk] calm again");
  EXPECT_EQ(lines_of(today_file()).size(), kLogQueueCapacity + 2);
}

TEST_F(SdkLoggerTest, DropsDuringAPauseAreReportedOnceTheFileIsBack) {
  // A directory at the file's name: the file cannot be opened; lines are lost, and the drop
  // report cannot reach the file, so it stays pending until it does.
  const fs::path file = dir / "logs" / "sdk_2026-12-21.log";
  fs::create_directories(file);
  auto o = options();
  o.defer_writer = true;
  SdkLogger logger(std::move(o));
  for (std::size_t i = 0; i < kLogQueueCapacity + 5; ++i) {
    logger.log(Record{Level::Info, "ovix_sdk", "lost"});
  }
  logger.start_writer();
  ASSERT_TRUE(logger.flush());
  EXPECT_TRUE(fs::is_directory(file));

  fs::remove(file);
  clock.advance(std::chrono::seconds(1));
  logger.log(Record{Level::Info, "ovix_sdk", "back"});
  ASSERT_TRUE(logger.flush());
  EXPECT_EQ(read_file(file),
            "[2026-12-21T01:02:04 WARN  ovix_sdk] SDK file logging resumed after an interruption. "
            "Some messages may have been lost.\n"
            "[2026-12-21T01:02:04 INFO  ovix_sdk] back\n"
            "[2026-12-21T01:02:04 WARN  ovix_sdk] logging sink overloaded: 5 message(s) dropped\n");
  // File only: the console learns only that the destination was refused, once.
  EXPECT_EQ(terminal(), "\nFailed to open SDK log file " + file.string() +
                            ": SDK log destination must be a regular file. Retrying after 1 "
                            "second.\n");
}

// With a terminal, the drop report goes to both sinks with the same count; while the file
// cannot take it, every active pass repeats it on both until one reaches the file.
TEST_F(SdkLoggerTest, TheTerminalAndTheFileReportTheSameDropCount) {
  const fs::path file = dir / "logs" / "sdk_2026-12-21.log";
  const auto reports = [](const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(text)) {
      if (line.find("overloaded") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  const std::string at_03 =
      "[2026-12-21T01:02:03 WARN  ovix_sdk] logging sink overloaded: 7 message(s) dropped";
  const std::string at_04 =
      "[2026-12-21T01:02:04 WARN  ovix_sdk] logging sink overloaded: 7 message(s) dropped";
  struct Case {
    bool file_down;
    std::vector<std::string> terminal, file;
  };
  // Down: each pass of the queued records and of the flush request reports (three passes: 1024
  // records, 1024 records, the request; the file refuses all), then the pass of the next record
  // reaches the file.
  for (const Case& c :
       {Case{false, {at_03}, {at_03}}, Case{true, {at_03, at_03, at_03, at_04}, {at_04}}}) {
    SCOPED_TRACE(c.file_down ? "file down for the first records" : "file writable");
    fs::remove_all(dir / "logs");
    ASSERT_EQ(::ftruncate(terminal_fd_, 0), 0);
    ASSERT_EQ(::lseek(terminal_fd_, 0, SEEK_SET), 0);
    clock.set_utc(kDec21 + 3723);
    if (c.file_down) fs::create_directories(file);
    auto o = options();
    o.file_only = false;
    o.defer_writer = true;
    SdkLogger logger(std::move(o));
    for (std::size_t i = 0; i < kLogQueueCapacity + 7; ++i) {
      logger.log(Record{Level::Info, "ovix_sdk::error_codes::file_only", "queued"});
    }
    logger.start_writer();
    ASSERT_TRUE(logger.flush());
    if (c.file_down) fs::remove_all(file);
    clock.advance(std::chrono::seconds(1));
    logger.log(Record{Level::Info, "ovix_sdk::error_codes::file_only", "later"});
    ASSERT_TRUE(logger.flush());
    EXPECT_EQ(reports(terminal()), c.terminal);
    EXPECT_EQ(reports(read_file(file)), c.file);
  }
}

TEST_F(SdkLoggerTest, FlushGivesUpAfterAboutASecondWhenTheQueueStaysFull) {
  auto o = options();
  o.defer_writer = true;
  SdkLogger logger(std::move(o));
  for (std::size_t i = 0; i < kLogQueueCapacity; ++i) {
    logger.log(Record{Level::Info, "ovix_sdk", "x"});
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(logger.flush(std::chrono::seconds(1)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(990));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

// A process that logs a line now and then must not keep the writer busy in between: once a
// pause brings nothing, the writer sleeps until the next line.
TEST_F(SdkLoggerTest, AnIdleWriterSleepsUntilTheNextLine) {
  SdkLogger logger(options());
  logger.log(Record{Level::Info, "ovix_sdk", "one line"});
  ASSERT_TRUE(logger.flush());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double before = test::named_threads_spent("ovix-log-writer").sleeps;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle_sleeps = test::named_threads_spent("ovix-log-writer").sleeps - before;
  EXPECT_LE(idle_sleeps, 2) << "the writer kept waking while nothing was logged";
  // It still wakes for the next line.
  logger.log(Record{Level::Info, "ovix_sdk", "a later line"});
  ASSERT_TRUE(logger.flush());
  EXPECT_NE(today_file().find("a later line\n"), std::string::npos);
}

TEST_F(SdkLoggerTest, RoutesBySuffixWithATerminal) {
  auto o = options();
  o.file_only = false;
  SdkLogger logger(std::move(o));
  logger.log(Record{Level::Warn, "ovix_sdk::error_codes::file_only", "to the file"});
  logger.log(Record{Level::Warn, "ovix_sdk::error_codes::terminal_only", "to the terminal"});
  logger.log(Record{Level::Warn, "ovix_sdk::error_codes", "to both"});
  ASSERT_TRUE(logger.flush());
  EXPECT_EQ(today_file(),
            "[2026-12-21T01:02:03 WARN  ovix_sdk] to the file\n"
            "[2026-12-21T01:02:03 WARN  ovix_sdk] to both\n");
  EXPECT_EQ(terminal(),
            "[2026-12-21T01:02:03 WARN  ovix_sdk] to the terminal\n"
            "[2026-12-21T01:02:03 WARN  ovix_sdk] to both\n");
}

TEST_F(SdkLoggerTest, FileOnlyModeWritesTerminalOnlyRecordsToTheFile) {
  SdkLogger logger(options());
  logger.log(Record{Level::Warn, "ovix_sdk::error_codes::terminal_only", "kept in the file"});
  ASSERT_TRUE(logger.flush());
  EXPECT_EQ(today_file(), "[2026-12-21T01:02:03 WARN  ovix_sdk] kept in the file\n");
  EXPECT_EQ(terminal(), "");
}

TEST_F(SdkLoggerTest, TerminalReportsItsFailuresAndColoursLevels) {
  fs::create_directories(dir / "logs" / "sdk_2026-12-21.log");
  auto o = options();
  o.file_only = false;
  o.terminal_colored = true;
  SdkLogger logger(std::move(o));
  logger.log(Record{Level::Error, "ovix_sdk", "boom"});
  ASSERT_TRUE(logger.flush());
  EXPECT_EQ(terminal(), "\nFailed to open SDK log file " +
                            (dir / "logs" / "sdk_2026-12-21.log").string() +
                            ": SDK log destination must be a regular file. Retrying after 1 "
                            "second.\n[2026-12-21T01:02:03 \x1b[31mERROR\x1b[0m ovix_sdk] boom\n");
}

TEST_F(SdkLoggerTest, FilterDirectivesPerTarget) {
  auto o = options();
  o.filter_env = "warn,ovix_sdk::device=debug";
  SdkLogger logger(std::move(o));
  for (const char* target : {"ovix_sdk::device", "ovix_sdk::device::hms", "ovix_client"}) {
    for (Level level : {Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      if (logger.enabled({level, target})) {
        logger.log(Record{level, target,
                          std::string(target) + " " + std::string(base::log::level_name(level))});
      }
    }
  }
  ASSERT_TRUE(logger.flush());
  EXPECT_EQ(today_file(),
            "[2026-12-21T01:02:03 WARN  ovix_sdk] ovix_sdk::device warn\n"
            "[2026-12-21T01:02:03 INFO  ovix_sdk] ovix_sdk::device info\n"
            "[2026-12-21T01:02:03 DEBUG ovix_sdk] ovix_sdk::device debug\n"
            "[2026-12-21T01:02:03 WARN  ovix_sdk] ovix_sdk::device::hms warn\n"
            "[2026-12-21T01:02:03 INFO  ovix_sdk] ovix_sdk::device::hms info\n"
            "[2026-12-21T01:02:03 DEBUG ovix_sdk] ovix_sdk::device::hms debug\n"
            "[2026-12-21T01:02:03 WARN  ovix_sdk] ovix_client warn\n");
  EXPECT_EQ(logger.filter().max_level(), Level::Debug);
}

TEST(SdkFilter, DefaultDirectivesCapZenohAtWarn) {
  struct Row {
    Level level;
    std::string_view target;
    bool passes;
  };
  const Row rows[] = {
      {Level::Info, "ovix_sdk::device", true},
      {Level::Debug, "ovix_sdk::device", false},
      {Level::Warn, "zenoh", true},
      {Level::Info, "zenoh", false},
      {Level::Info, "zenoh_transport::unicast::establishment", false},
      {Level::Warn, "zenoh_link::udp", true},
      {Level::Error, "uhlc", false},
      {Level::Error, "zenoh::net::routing::dispatcher::pubsub", false},
      {Level::Warn, "zenoh::net::routing", true},
      {Level::Error, "zenoh_runtime", true},
      {Level::Warn, "zenoh_runtime", false},
  };
  const auto filter = build_sdk_filter(Level::Info, std::nullopt);
  for (const Row& row : rows) {
    EXPECT_EQ(filter.enabled(row.level, row.target), row.passes)
        << base::log::level_name(row.level) << " " << row.target;
  }
  EXPECT_EQ(filter.max_level(), Level::Info);

  // At error, the Zenoh modules follow the level itself.
  const auto quiet = build_sdk_filter(Level::Error, std::nullopt);
  EXPECT_FALSE(quiet.enabled(Level::Warn, "zenoh"));
  EXPECT_TRUE(quiet.enabled(Level::Error, "zenoh_transport"));
  // At debug, they stay capped at warn.
  EXPECT_FALSE(build_sdk_filter(Level::Debug, std::nullopt).enabled(Level::Info, "zenoh"));
}

TEST(SdkFilter, TheFilterVariableReplacesTheDefaultsUnlessBlankOrUnreadable) {
  EXPECT_TRUE(build_sdk_filter(Level::Info, "debug").enabled(Level::Debug, "zenoh"));
  EXPECT_TRUE(build_sdk_filter(Level::Info, "debug").enabled(Level::Debug, "uhlc"));
  for (const char* fallback : {"", "   ", "ovix_sdk=loud"}) {
    const auto filter = build_sdk_filter(Level::Info, std::string(fallback));
    EXPECT_TRUE(filter.enabled(Level::Info, "ovix_sdk")) << "'" << fallback << "'";
    EXPECT_FALSE(filter.enabled(Level::Info, "zenoh")) << "'" << fallback << "'";
    EXPECT_FALSE(filter.enabled(Level::Debug, "ovix_sdk")) << "'" << fallback << "'";
  }
}

TEST(ZenohCloseNoise, RecognisesRefusedOpeningsAwayFromTheDefaultPort) {
  const std::string head =
      "Received a close message (reason GENERIC) in response to an OpenSyn on: ";
  struct Row {
    std::string message;
    bool noise;
  };
  const Row rows[] = {
      {head + "TransportLinkUnicast { src: udp/10.0.0.1:40000, dst: udp/10.0.0.7:7448, mtu: 1400 }",
       true},
      {head + "{ dst: udp/10.0.0.7:7447, mtu: 1400 }", false},
      {head + "{ dst: tcp/[::1]:7449?iface=lo }", true},
      {head + "{ dst: tcp/[::1]:7447#x }", false},
      {head + "{ dst: udp/10.0.0.7:7450}", true},
      {head + "{ dst: udp/10.0.0.7:7451", true},
      {head + "{ dst: udp/10.0.0.7:port }", false},
      {head + "{ dst: udp/10.0.0.7:70000 }", false},
      {head + "{ dst: udp/10.0.0.7 }", false},
      {head + "{ src: udp/10.0.0.7:7448 }", false},
      {"Received a close message (reason GENERIC) { dst: udp/10.0.0.7:7448 }", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(is_zenoh_close_noise(row.message), row.noise) << row.message;
}

TEST_F(SdkLoggerTest, SuppressesZenohCloseNoiseUnlessTheFilterVariableIsSet) {
  const std::string noise =
      "Received a close message (reason GENERIC) in response to an OpenSyn on: { dst: "
      "udp/10.0.0.7:7448 }";
  for (bool filter_set : {false, true}) {
    auto o = options();
    o.filter_zenoh_close_noise = true;
    if (filter_set) o.filter_env = "trace";
    o.directory = dir / (filter_set ? "with_filter" : "without_filter");
    SdkLogger logger(std::move(o));
    logger.log(Record{Level::Error, "zenoh_transport::unicast::establishment", noise});
    logger.log(Record{Level::Error, "zenoh_transport::unicast::establishment", "other"});
    ASSERT_TRUE(logger.flush());
    const std::string text =
        read_file(dir / (filter_set ? "with_filter" : "without_filter") / "sdk_2026-12-21.log");
    EXPECT_EQ(text.find("OpenSyn") != std::string::npos, filter_set);
    EXPECT_NE(text.find("] other"), std::string::npos);
  }
}

}  // namespace
}  // namespace ovix::sdk
