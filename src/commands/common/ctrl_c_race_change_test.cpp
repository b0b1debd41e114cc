// A command's change and its stop, through the two races that run a command's body: a stop that
// comes before the change begins keeps it from beginning and ends the run as stopped; a change
// that has begun is finished and the body's result is the run's. Each case that raises a stop
// signal runs in a process of its own (a stop is the process's for good).
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "commands/common/ctrl_c_race.hpp"
#include "support/own_process.hpp"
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

/// What a run ended with: its code (none for a failure) and whether it recorded itself as
/// interrupted.
struct Ended {
  std::optional<unsigned> code;
  bool interrupted_recorded = false;
  bool operator==(const Ended&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Ended& e) {
  out << (e.code ? std::to_string(*e.code) : std::string("a failure"));
  return out << (e.interrupted_recorded ? ", interrupted recorded" : ", no interruption recorded");
}

Ended ended_of(const CommandResult& result, const RunContext& context) {
  const bool recorded = context.outcome->recorded_error_code() == CliErrorCode::Interrupted;
  return {result ? std::optional<unsigned>(*result) : std::nullopt, recorded};
}

TEST(ChangeGate, AStopOrAListenerBeforeTheChangeKeepsItFromBeginning) {
  // Held off by a listener first: no change begins; once begun, a listener cannot hold it off.
  test::in_own_process([] {
    reset_change_gate();
    EXPECT_TRUE(hold_off_change());
    EXPECT_FALSE(begin_change());
    reset_change_gate();
    EXPECT_TRUE(begin_change());
    EXPECT_FALSE(hold_off_change());
    EXPECT_TRUE(change_begun());
  });
  // A stop before the work's change: the change does not begin then, nor later.
  test::in_own_process([] {
    RunContext context = fresh_context();
    std::function<CommandResult()> raise_only = [] {
      ::raise(SIGTERM);
      wait_for_the_stop();
      const bool began = begin_change();
      return CommandResult(began ? 1u : 0u);
    };
    reset_change_gate();
    (void)test::run_task(run_blocking_until_stopped(std::move(raise_only), context));
    EXPECT_FALSE(begin_change());
    EXPECT_FALSE(change_begun());
  });
}

/// A synchronous work: it raises SIGTERM before or after it begins its change, then returns
/// `result` (its change's report); how the run ended.
Ended blocking_run(bool begins_first, CommandResult result) {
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
  return ended_of(ran, context);
}

TEST(ChangeGate, AStoppedSynchronousWorkReportsTheChangeItBegan) {
  const struct {
    const char* name;
    bool begins_first;
    CommandResult result;
    Ended ended;
  } rows[] = {
      // Begun before the stop: its own result, done or failed, and no interruption recorded.
      {"begun, done", true, CommandResult(0u), {0u, false}},
      {"begun, failed",
       true,
       CommandResult(fail(CommandFailure(std::string("disk full")))),
       {std::nullopt, false}},
      // The stop first: the change is refused, and the run ends as stopped whatever the work
      // says.
      {"stopped first", false, CommandResult(0u), {130u, true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::in_own_process(
        [&row] { EXPECT_EQ(blocking_run(row.begins_first, row.result), row.ended); });
  }
}

/// A command body on the runtime: it begins its change (or not), then takes 100 ms (a device's
/// reply) before it reports 0; the stop comes as its listener registers.
asio::awaitable<CommandResult> body(bool begins) {
  if (begins && !begin_change()) co_return CommandResult(99u);
  asio::steady_timer reply(co_await asio::this_coro::executor, 100ms);
  co_await reply.async_wait(asio::use_awaitable);
  co_return CommandResult(0u);
}

Ended raced(bool begins) {
  RunContext context = fresh_context();
  reset_change_gate();
  const CommandResult ran =
      test::run_task(run_until_ctrl_c(body(begins), context, [] { ::raise(SIGINT); }));
  return ended_of(ran, context);
}

TEST(ChangeGate, TheStopListenerLetsABegunChangeFinish) {
  test::in_own_process([] { EXPECT_EQ(raced(true), (Ended{0u, false})); });
  // Not begun: the body is cut short at its wait, and the run ends as stopped.
  test::in_own_process([] { EXPECT_EQ(raced(false), (Ended{130u, true})); });
}

}  // namespace
}  // namespace ovix::cli::change_race
