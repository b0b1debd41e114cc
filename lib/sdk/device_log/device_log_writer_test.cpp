/*
 * Tests the frame layout, the file names and the writer thread against real files in temporary
 * folders. The writer tests compare file bytes and captured log lines, so they first make sure the
 * thread is done, either by destroying the writer, by waiting for a warning or by flushing. A
 * folder placed at a log file's path stands for a file that cannot be opened, and a hand-set clock
 * steps through the retry pause without real waiting.
 */
#include "sdk/device_log/device_log_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "sdk/logs/log_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The records logged to `capture`, each as "level target: message".
std::vector<std::string> records(const test::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& l : capture.lines()) {
    out.push_back(std::string(base::log::level_name(l.level)) + " " + l.target + ": " + l.message);
  }
  return out;
}

TEST(DeviceLogFrame, ValueLengthAndPayloadLittleEndian) {
  const std::vector<std::uint8_t> payload{0xAA, 0xBB, 0xCC};
  const auto frame = encode_device_log_frame(0x0102030405060708ull, payload);
  ASSERT_TRUE(frame);
  // The explicit size of 13 (8 value bytes, 2 length bytes, 3 payload bytes) is needed because the
  // literal contains a zero byte, where a plain conversion would stop.
  EXPECT_EQ(*frame, std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x03\x00\xAA\xBB\xCC", 13));
}

TEST(DeviceLogFrame, PayloadsAreLimitedTo65535Bytes) {
  // The largest allowed payload plus the 10 header bytes: 65535 + 10 = 65545.
  EXPECT_EQ(encode_device_log_frame(1, std::vector<std::uint8_t>(65535, 7))->size(), 65545u);
  std::string error;
  EXPECT_FALSE(encode_device_log_frame(1, std::vector<std::uint8_t>(65536, 7), &error));
  EXPECT_EQ(error, "data length 65536 exceeds u16::MAX (65535)");
}

TEST(DeviceLogFilePath, BinaryAndTextFilesPerDay) {
  const DayKey day = *parse_day("2026-12-21");
  EXPECT_EQ(device_log_file_path("/logs", DeviceLogKind::Binary, day),
            "/logs/device_2026-12-21.bin");
  EXPECT_EQ(device_log_file_path("/logs", DeviceLogKind::Text, day),
            "/logs/device_text_2026-12-21.bin");
}

TEST(DeviceLogWriter, AppendsFramesToTheirFilesAndReportsFailures) {
  test::TempDir dir;
  testing::ScopedHome home{dir.path()};
  test::LogCapture logger;
  const fs::path binary = dir / "logs" / "device_2026-12-21.bin";
  const fs::path text = dir / "logs" / "device_text_2026-12-21.bin";
  const fs::path blocked = dir / "logs" / "device_2026-12-22.bin";
  // A folder at the log file's own path makes the open fail while its parent folder stays usable
  // for the other two files.
  fs::create_directories(blocked);
  {
    // The inner scope ends the writer before the checks: its destructor drains the queue and joins
    // the thread, so files and log lines are final.
    DeviceLogWriter writer;
    EXPECT_TRUE(writer.send(binary, 1, {0x01}));
    EXPECT_TRUE(writer.send(text, 2, {'h', 'i'}));
    // Returning to the binary file after the text file opens it a second time; the first frame
    // must survive, which shows that opening appends.
    EXPECT_TRUE(writer.send(binary, 3, {}));
    EXPECT_TRUE(writer.send(blocked, 4, {0x04}));
    EXPECT_TRUE(writer.send(blocked, 5, {0x05}));  // discarded without a second warning
    // Queueing does not check the size, so this send succeeds and the record fails later, when the
    // thread encodes it.
    EXPECT_TRUE(writer.send(binary, 6, std::vector<std::uint8_t>(65536, 0)));
  }
  // Two frames, 11 bytes for value 1 and 10 for value 3 with its empty payload, make 21; the
  // oversized record adds nothing.
  EXPECT_EQ(read_file(binary), std::string("\x01\0\0\0\0\0\0\0\x01\0\x01"
                                           "\x03\0\0\0\0\0\0\0\0\0",
                                           21));
  EXPECT_EQ(read_file(text), std::string("\x02\0\0\0\0\0\0\0\x02\0hi", 12));
  EXPECT_EQ(records(logger),
            (std::vector<std::string>{
                "debug ovix_sdk::log::file_writer: Device log file opened: " + binary.string(),
                "debug ovix_sdk::log::file_writer: Device log file opened: " + text.string(),
                "debug ovix_sdk::log::file_writer: Device log file opened: " + binary.string(),
                "warn ovix_sdk::log::file_writer: Failed to open log file " + blocked.string() +
                    ": not a regular file",
                "debug ovix_sdk::log::file_writer: Device log file opened: " + binary.string(),
                "warn ovix_sdk::log::file_writer: Failed to write log frame to " + binary.string() +
                    ": data length 65536 exceeds u16::MAX (65535)",
            }));
}

TEST(DeviceLogWriter, APathThatFailedIsTriedAgainAfterThirtySeconds) {
  test::TempDir dir;
  testing::ScopedHome home{dir.path()};
  test::LogCapture logger;
  const fs::path blocked = dir / "logs" / "device_2026-12-23.bin";
  fs::create_directories(blocked);
  // `send` reads the clock on the calling thread, so the value stored just before a send is that
  // record's stamp, however late the writer handles it.
  auto now = std::make_shared<std::atomic<int>>(0);  // seconds
  const std::string failed = "warn ovix_sdk::log::file_writer: Failed to open log file " +
                             blocked.string() + ": not a regular file";
  auto failures = [&] {
    const auto r = records(logger);
    return std::count(r.begin(), r.end(), failed);
  };
  {
    DeviceLogWriter writer([now] {
      return std::chrono::steady_clock::time_point{} + std::chrono::seconds(now->load());
    });
    EXPECT_TRUE(writer.send(blocked, 1, {0x01}));  // fails: warned
    ASSERT_TRUE(test::wait_until([&] { return failures() == 1; }));
    now->store(29);
    EXPECT_TRUE(writer.send(blocked, 2, {0x02}));  // within the back-off: discarded
    now->store(30);
    EXPECT_TRUE(writer.send(blocked, 3, {0x03}));  // tried again, fails again: warned
    // This wait must come before the folder is removed: otherwise the thread could reach record 3
    // after the removal and open the path instead of failing.
    ASSERT_TRUE(test::wait_until([&] { return failures() == 2; }));
    fs::remove(blocked);  // the cause goes away
    // The second failure was stamped 30 s, so the pause now runs to 60 s. Record 4 is dropped at
    // 59 s although the path could already be opened.
    now->store(59);
    EXPECT_TRUE(writer.send(blocked, 4, {0x04}));  // still within the back-off
    now->store(60);
    EXPECT_TRUE(writer.send(blocked, 5, {0x05}));  // opened now
  }
  // Only record 5 is in the file: 8 + 2 + 1 = 11 bytes. Discarded records are not written later.
  EXPECT_EQ(read_file(blocked), std::string("\x05\0\0\0\0\0\0\0\x01\0\x05", 11));
  EXPECT_EQ(records(logger),
            (std::vector<std::string>{
                failed, failed,
                "debug ovix_sdk::log::file_writer: Device log file opened: " + blocked.string()}));
}

// A flush returns once every record queued before it is in its file, the writer still running:
// one writer of its own, and the process's (whose records a test's home folder must hold before
// it goes).
TEST(DeviceLogWriter, AFlushWaitsForTheRecordsQueuedBeforeIt) {
  test::TempDir dir;
  const std::vector<std::uint8_t> payload(1000, 0x5A);
  const std::size_t frame = 10 + payload.size();
  const fs::path own = dir / "logs" / "device_2026-12-24.bin";
  DeviceLogWriter writer;
  // 200 records stay below the queue's capacity of 1024, so each send succeeds even if the thread
  // has not written anything yet.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(writer.send(own, i, payload));
  EXPECT_TRUE(writer.flush(std::chrono::seconds(10)));
  // 200 frames of 1010 bytes make 202000.
  EXPECT_EQ(read_file(own).size(), 200 * frame);

  const fs::path process = dir / "logs" / "device_text_2026-12-24.bin";
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(send_device_log_frame(process, i, payload));
  flush_device_log_frames(std::chrono::seconds(10));
  // `flush_device_log_frames` returns no result, so the file size is what shows that it waited.
  EXPECT_EQ(read_file(process).size(), 200 * frame);
}

}  // namespace
}  // namespace ovix::sdk
