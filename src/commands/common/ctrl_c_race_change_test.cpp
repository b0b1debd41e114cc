// A command's change and its stop, through the two races that run a command's body: a stop that
// comes before the change begins keeps it from beginning and ends the run as stopped; a change
// that has begun is finished and the body's result is the run's. Each case that raises a stop
// signal runs in a process of its own (a stop is the process's for good), its result as the
// child's exit status.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "commands/common/ctrl_c_race.hpp"
#include "support/run_task.hpp"

namespace ovix::cli::change_race {
namespace {

using namespace std::chrono_literals;

RunContext fresh_context() {
  RunContext context;
  context.outcome = std::make_shared<OperationContext>();
  return context;
}

/// Until the process's stop has come (or ten seconds, so that a case that never hears it ends).
void wait_for_the_stop() {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!interrupted() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
}

/// The exit status a child ends with: the result's code, 200 for a failure, 201 when `recorded`
/// differs from whether the run recorded itself as interrupted.
int status_of(const CommandResult& result, const RunContext& context, bool interrupted_recorded) {
  const bool recorded = context.outcome->recorded_error_code() == CliErrorCode::Interrupted;
  if (recorded != interrupted_recorded) return 201;
  return result ? static_cast<int>(*result) : 200;
}

TEST(ChangeGate, AStopOrAListenerBeforeTheChangeKeepsItFromBeginning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Held off by a listener first: no change begins; once begun, a listener cannot hold it off.
  EXPECT_EXIT(
      {
        reset_change_gate();
        const bool held = hold_off_change();
        const bool began = begin_change();
        reset_change_gate();
        const bool began_first = begin_change();
        const bool held_after = hold_off_change();
        const int seen = (held ? 1 : 0) | (began ? 2 : 0) | (began_first ? 4 : 0) |
                         (held_after ? 8 : 0) | (change_begun() ? 16 : 0);
        std::_Exit(seen);
      },
      ::testing::ExitedWithCode(1 | 4 | 16), "");
  // A stop before the work's change: the change does not begin then, nor later.
  EXPECT_EXIT(
      {
        RunContext context = fresh_context();
        std::function<CommandResult()> raise_only = [] {
          ::raise(SIGTERM);
          wait_for_the_stop();
          const bool began = begin_change();
          return CommandResult(began ? 1u : 0u);
        };
        reset_change_gate();
        (void)test::run_task(run_blocking_until_stopped(std::move(raise_only), context));
        std::_Exit(!begin_change() && !change_begun() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

/// A synchronous work: it raises `signal` before or after it begins its change, then returns
/// `result` (its change's report).
[[noreturn]] void blocking_run(bool begins_first, CommandResult result, bool interrupted_recorded) {
  RunContext context = fresh_context();
  std::function<CommandResult()> work = [begins_first, result] {
    if (begins_first && !begin_change()) return CommandResult(99u);
    ::raise(SIGTERM);
    wait_for_the_stop();
    if (!begins_first && begin_change()) return CommandResult(98u);  // began after the stop
    return result;
  };
  reset_change_gate();
  const CommandResult ran = test::run_task(run_blocking_until_stopped(std::move(work), context));
  std::_Exit(status_of(ran, context, interrupted_recorded));
}

TEST(ChangeGate, AStoppedSynchronousWorkReportsTheChangeItBegan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Begun before the stop: its own result, done or failed, and no interruption recorded.
  EXPECT_EXIT(blocking_run(true, CommandResult(0u), false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      blocking_run(true, CommandResult(fail(CommandFailure(std::string("disk full")))), false),
      ::testing::ExitedWithCode(200), "");
  // The stop first: the change is refused, and the run ends as stopped whatever the work says.
  EXPECT_EXIT(blocking_run(false, CommandResult(0u), true), ::testing::ExitedWithCode(130), "");
}

/// A command body on the runtime: it begins its change (or not), then takes 100 ms (a device's
/// reply) before it reports 0; the stop comes as its listener registers.
asio::awaitable<CommandResult> body(bool begins) {
  if (begins && !begin_change()) co_return CommandResult(99u);
  asio::steady_timer reply(co_await asio::this_coro::executor, 100ms);
  co_await reply.async_wait(asio::use_awaitable);
  co_return CommandResult(0u);
}

int raced(bool begins, bool interrupted_recorded) {
  RunContext context = fresh_context();
  reset_change_gate();
  const CommandResult ran =
      test::run_task(run_until_ctrl_c(body(begins), context, [] { ::raise(SIGINT); }));
  return status_of(ran, context, interrupted_recorded);
}

TEST(ChangeGate, TheStopListenerLetsABegunChangeFinish) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(raced(true, false)), ::testing::ExitedWithCode(0), "");
  // Not begun: the body is cut short at its wait, and the run ends as stopped.
  EXPECT_EXIT(std::_Exit(raced(false, true)), ::testing::ExitedWithCode(130), "");
}

}  // namespace
}  // namespace ovix::cli::change_race
