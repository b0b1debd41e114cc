// A command's step waited for on a thread of its own: what the command gets back when the step
// ends by itself (its own result untouched, or the exception that ended it). Ctrl+C's end is
// tried through the program, under a terminal (tests/e2e).
#include "cli/unless_interrupted.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace ovix::cli {
namespace {

TEST(StepUnlessInterrupted, GivesTheStepsOwnResultOrNamesTheStepThatThrew) {
  using Step = Result<int, CliError>;
  const struct {
    const char* what;
    std::function<Step()> work;
    std::optional<int> value;  // the step's own value
    CliErrorCode reason;       // otherwise the error's reason and text
    const char* message;
    bool own_error;  // the error is the step's own, not the wait's
  } cases[] = {
      {"value", [] { return Step(7); }, 7, {}, "", false},
      {"the step's own error",
       [] { return Step(fail(CliError::make(CliErrorCode::NoResponse, "device did not answer"))); },
       std::nullopt, CliErrorCode::NoResponse, "device did not answer", true},
      {"threw an exception", []() -> Step { throw std::runtime_error("socket closed"); },
       std::nullopt, CliErrorCode::InternalError, "device scan task panicked: socket closed",
       false},
      {"threw something else", []() -> Step { throw 7; }, std::nullopt, CliErrorCode::InternalError,
       "device scan task panicked: unknown exception", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<Step, CliError> done = run_step_unless_interrupted("device scan", c.work);
    if (c.value) {
      ASSERT_TRUE(done);
      ASSERT_TRUE(*done);
      EXPECT_EQ(**done, *c.value);
      continue;
    }
    ASSERT_EQ(done && !*done, c.own_error);
    const CliError& error = c.own_error ? done->error() : done.error();
    EXPECT_EQ(error.reason, c.reason);
    EXPECT_EQ(error.message, c.message);
  }
}

}  // namespace
}  // namespace ovix::cli
