#include "sdk/storage/storage_test_home.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log/level.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A logger that holds up the thread that logs a message beginning with `prefix` until
/// `release`: a writer thread parked at a moment of its own.
class StallingCapture final : public test::LogCapture {
 public:
  explicit StallingCapture(std::string prefix)
      : test::LogCapture(Deferred{}), prefix_(std::move(prefix)) {
    install();
  }
  ~StallingCapture() override {
    release();
    remove();
  }

  void log(const base::log::Record& r) noexcept override {
    if (!std::string_view(r.message).starts_with(prefix_)) return;
    std::unique_lock lock(mutex_);
    stalled_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool wait_until_stalled(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stalled_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string prefix_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool released_ = false;
};

/// The writer thread of one of the process's logs, held up before the lines a test queues next.
struct Stall {
  std::function<void()> release;
};

/// Holds up the device-log writer: a record for a path under a regular file fails to open,
/// and the warning about it waits in the logger.
Stall stall_device_log_writer(const fs::path& outside) {
  test::write_file(outside / "file", "");
  const fs::path refused = outside / "file" / "device_2027-01-03.bin";
  auto capture = std::make_shared<StallingCapture>("Failed to open log file " + refused.string());
  EXPECT_TRUE(send_device_log_frame(refused, 1, {1, 2, 3}));
  EXPECT_TRUE(capture->wait_until_stalled(30s)) << "the writer never reached the record";
  return {[capture] { capture->release(); }};
}

/// Holds up the error-code writer: a line for a log whose lock another open holds.
Stall stall_error_code_writer(const fs::path& outside) {
  const int held =
      ::open((outside / "error_codes.log.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(held, 0);
  EXPECT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_TRUE(set_sdk_log_dir(outside));
  write_error_code_line(true, base::log::Level::Info, "held up");
  return {[held] { ::close(held); }};
}

// The process's log writers are held up while a test's home ends with lines still queued for
// its folder: the home's end waits for them (the writer let go after half a second, or at once
// once the folder is gone), so that no line lands after the folder went, which would make the
// folder again.
TEST(TestHome, ItsFolderIsNotMadeAgainByLinesQueuedBeforeItEnded) {
  const SavedSdkLogDir log_dir;
  struct Row {
    const char* writer;
    std::function<Stall(const fs::path& outside)> stall;
    std::function<void(const fs::path& home)> queue;
    std::function<void()> flush;
  };
  const Row rows[] = {
      {"device log", &stall_device_log_writer,
       [](const fs::path& home) {
         for (int i = 0; i < 5; ++i)
           EXPECT_TRUE(send_device_log_frame(home / "logs" / "device_2027-01-03.bin", i, {7}));
       },
       [] { flush_device_log_frames(30s); }},
      {"error codes", &stall_error_code_writer,
       [](const fs::path& home) {
         ASSERT_TRUE(set_sdk_log_dir(home / "logs"));
         for (int i = 0; i < 5; ++i) write_error_code_line(true, base::log::Level::Info, "queued");
       },
       [] { flush_error_code_log(30s); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writer);
    test::TempDir outside;
    fs::path folder;
    std::thread releaser;
    {
      testing::TestHome home;
      folder = home.path();
      Stall stall = row.stall(outside.path());
      row.queue(folder);
      releaser = std::thread([folder, release = std::move(stall.release)] {
        const auto until = std::chrono::steady_clock::now() + 500ms;
        while (fs::exists(folder) && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        release();
      });
    }
    releaser.join();
    row.flush();
    EXPECT_FALSE(fs::exists(folder)) << "a queued line was written after the folder went";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

}  // namespace
}  // namespace ovix::sdk
