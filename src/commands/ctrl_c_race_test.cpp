#include "commands/ctrl_c_race.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/interrupt.hpp"
#include "support/run_task.hpp"

namespace ovix::cli {
namespace {

asio::awaitable<CommandResult> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  co_return CommandResult(0u);
}

asio::awaitable<CommandResult> finish_with(CommandResult result) { co_return result; }

template <class T>
T run(asio::awaitable<T> task) {
  return test::run_task(std::move(task));
}

RunContext fresh_context() {
  RunContext context;
  context.outcome = std::make_shared<OperationContext>();
  return context;
}

// The process-wide flags are never cleared (other tests of this binary may have set them):
// each check compares with the state before.
TEST(CtrlCRace, BodyFirstThenSecondListenerThenCtrlC) {
  const bool was_interrupted = interrupted();
  const bool was_leaving = leave_quickly();
  RunContext context = fresh_context();
  EXPECT_EQ(run(run_until_ctrl_c(finish_with(CommandResult(7u)), context)).value(), 7u);
  const CommandResult failed =
      run(run_until_ctrl_c(finish_with(fail(CommandFailure(std::string("boom")))), context));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "boom");
  EXPECT_EQ(context.outcome->recorded_error_code(), std::nullopt);
  EXPECT_EQ(interrupted(), was_interrupted);
  EXPECT_EQ(leave_quickly(), was_leaving);

  // The second listener sees Ctrl+C but leaves the interrupted flag alone.
  EXPECT_TRUE(run(second_ctrl_c_listener([] { ::raise(SIGINT); })));
  EXPECT_EQ(interrupted(), was_interrupted);

  // The recording's second listener completes on Ctrl+C like the first.
  run(ctrl_c_listener_or_never([] { ::raise(SIGINT); }));
  EXPECT_TRUE(interrupted());

  const CommandResult stopped =
      run(run_until_ctrl_c(wait_forever(), context, [] { ::raise(SIGINT); }));
  EXPECT_EQ(stopped.value(), 130u);
  EXPECT_EQ(context.outcome->recorded_error_code(), CliErrorCode::Interrupted);
  EXPECT_TRUE(interrupted());
  EXPECT_TRUE(leave_quickly());
}

// The recording's listener for the end of its session: SIGTERM and SIGHUP are each caught (the
// default action would end this process) and set the interrupted flag as Ctrl+C does.
TEST(CtrlCRace, TheTerminationListenerCatchesSigtermAndSighup) {
  for (int number : {SIGTERM, SIGHUP}) {
    run(termination_listener_or_never([number] { ::raise(number); }));
    EXPECT_TRUE(interrupted()) << number;
  }
}

}  // namespace
}  // namespace ovix::cli
