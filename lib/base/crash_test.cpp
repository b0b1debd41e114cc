/*
 * Death tests for crash(): each statement runs in a child process, so neither the exit nor an
 * installed handler reaches the test process.
 */
#include "base/crash.hpp"

#include <gtest/gtest.h>

namespace ovix::base {
namespace {

TEST(Crash, DefaultHandlerPrintsTextAndExitsWithCrashCode) {
  EXPECT_EXIT(crash("queue invariant broken"), testing::ExitedWithCode(kCrashExitCode),
              "ovix: internal error: queue invariant broken");
}

TEST(Crash, InstalledHandlerRunsFirst) {
  EXPECT_EXIT(
      {
        set_crash_handler([](std::string_view) {
          fputs("custom handler\n", stderr);
          std::_Exit(kCrashExitCode);
        });
        crash("x");
      },
      testing::ExitedWithCode(kCrashExitCode), "custom handler");
}

TEST(Crash, HandlerThatReturnsStillEndsTheProcess) {
  // This handler returns, so the expected text and exit code come from the default handler that
  // crash() calls next.
  EXPECT_EXIT(
      {
        set_crash_handler([](std::string_view) {});
        crash("returned");
      },
      testing::ExitedWithCode(kCrashExitCode), "ovix: internal error: returned");
}

}  // namespace
}  // namespace ovix::base
