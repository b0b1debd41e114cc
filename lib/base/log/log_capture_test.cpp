// The tests' log capture against threads that keep logging while captures begin and end: the
// log layer hands a record to the logger it loaded before the capture went, so a capture that
// is gone must never be reached (it was: records were appended to a freed vector).

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.hpp"

namespace ovix::test {
namespace {

TEST(LogCaptureLifetime, CapturesComeAndGoWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&stop] {
      // A long message: formatting it widens the gap between loading the logger and calling it.
      const std::string filler(512, 'x');
      while (!stop.load(std::memory_order_relaxed))
        OVIX_LOG_INFO("capture_test", "{} {}", filler, 1);
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  bool saw_records = false;
  while (std::chrono::steady_clock::now() < end) {
    // On the heap, so that a record reaching a capture that is gone lands in freed memory.
    auto capture = std::make_unique<LogCapture>();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    saw_records = saw_records || !capture->lines().empty();
    capture.reset();
  }
  stop = true;
  for (std::thread& t : loggers) t.join();
  EXPECT_TRUE(saw_records);
}

TEST(LogCaptureLifetime, KeepsWhatIsLoggedWhileItLives) {
  LogCapture capture;
  OVIX_LOG_WARN("capture_test", "kept {}", 7);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, base::log::Level::Warn);
  EXPECT_EQ(capture.lines()[0].target, "capture_test");
  EXPECT_EQ(capture.lines()[0].message, "kept 7");
  EXPECT_TRUE(capture.has("kept 7"));
}

}  // namespace
}  // namespace ovix::test
