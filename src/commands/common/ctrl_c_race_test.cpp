#include "commands/common/ctrl_c_race.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/interrupt.hpp"
#include "app/runtime.hpp"
#include "support/own_process.hpp"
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

// The stop is the process's for good: every case that raises one runs in a process of its own
// (`test::in_own_process`), so that the others, in this one, see none.
TEST(CtrlCRace, BodyFirstThenSecondListenerThenCtrlC) {
  test::in_own_process([] {
    RunContext context = fresh_context();
    EXPECT_EQ(run(run_until_ctrl_c(finish_with(CommandResult(7u)), context)).value(), 7u);
    const CommandResult failed =
        run(run_until_ctrl_c(finish_with(fail(CommandFailure(std::string("boom")))), context));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "boom");
    EXPECT_EQ(context.outcome->recorded_error_code(), std::nullopt);
    EXPECT_FALSE(interrupted());
    EXPECT_FALSE(leave_quickly());

    // The recording's second listener completes on Ctrl+C like the first.
    run(ctrl_c_listener_or_never([] { ::raise(SIGINT); }));
    EXPECT_TRUE(interrupted());

    // The second listener hears a Ctrl+C after the stop; the flag was set by the stop.
    EXPECT_TRUE(run(second_ctrl_c_listener([] { ::raise(SIGINT); })));
    EXPECT_TRUE(interrupted());

    // A listener that begins after the stop hears it at once: no stop is lost between two
    // phases. It was never registered, so it does not say so.
    bool registered = false;
    EXPECT_TRUE(run(ctrl_c_listener([&registered] { registered = true; })));
    EXPECT_FALSE(registered);

    const CommandResult stopped =
        run(run_until_ctrl_c(wait_forever(), context, [] { ::raise(SIGINT); }));
    EXPECT_EQ(stopped.value(), 130u);
    EXPECT_EQ(context.outcome->recorded_error_code(), CliErrorCode::Interrupted);
    EXPECT_TRUE(interrupted());
    EXPECT_TRUE(leave_quickly());
  });
}

// A wait that any further stop cuts short hears one that came before it began, of any signal.
TEST(CtrlCRace, AnyFurtherStopIsHeardWhenItCameBeforeItsWait) {
  struct Row {
    const char* name;
    int first;
    int further;
  };
  const Row rows[] = {
      {"SIGTERM then SIGTERM", SIGTERM, SIGTERM},
      {"SIGINT then SIGHUP", SIGINT, SIGHUP},
      {"SIGHUP then SIGINT", SIGHUP, SIGINT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::in_own_process([&row] {
      // Not yet: the first stop is no further one.
      EXPECT_TRUE(run(ctrl_c_listener([&row] { ::raise(row.first); })));
      bool registered = false;
      EXPECT_TRUE(run(further_stop_listener(0, [&row, &registered] {
        registered = true;
        ::raise(row.further);
      })));
      EXPECT_TRUE(registered);
      // The further one has come: a later wait hears it at once, without registering.
      registered = false;
      EXPECT_TRUE(run(further_stop_listener(0, [&registered] { registered = true; })));
      EXPECT_FALSE(registered);
      EXPECT_EQ(stop_signal(), row.first);
    });
  }
}

// The waits that answer each further signal while a command winds down (the doctor's, the
// viewer's) begin one after another: a signal that came between two of them, or before the
// first, is heard by the next at once, and one already answered wakes none.
TEST(CtrlCRace, EachFurtherStopIsAnsweredOnceWheneverItCame) {
  // Whether the wait for more than `heard` further stops ends within 100 ms.
  const auto heard_soon = [](std::uint64_t heard, std::function<void()> on_registered = {}) {
    return run([](std::uint64_t heard,
                  std::function<void()> on_registered) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      const auto first = co_await (further_stop_listener(heard, std::move(on_registered)) ||
                                   soon.async_wait(asio::use_awaitable));
      co_return first.index() == 0 && std::get<0>(first);
    }(heard, std::move(on_registered)));
  };
  test::in_own_process([&heard_soon] {
    EXPECT_TRUE(run(ctrl_c_listener([] { ::raise(SIGINT); })));
    EXPECT_EQ(further_stops(), 0u);
    // A second Ctrl+C before the first wait is in place.
    ::raise(SIGINT);
    ASSERT_EQ(further_stops(), 1u);
    bool registered = false;
    EXPECT_TRUE(heard_soon(0, [&registered] { registered = true; })) << "the early one was lost";
    EXPECT_FALSE(registered) << "heard only once it waited";
    // Answered: the next wait hears the next signal, which comes while it waits.
    EXPECT_TRUE(heard_soon(1, [&registered] {
      registered = true;
      ::raise(SIGTERM);
    }));
    EXPECT_TRUE(registered);
    EXPECT_EQ(further_stops(), 2u);
    // Both answered: a wait after them waits on.
    EXPECT_FALSE(heard_soon(2)) << "a signal already answered woke the wait";
    // A wait for more than three: the third, which comes once the wait looked at the count and
    // before it waits, wakes it but is not one more than it heard (as a signal counted before the
    // look whose handler reached the wait after it); the wait waits on, and ends at the fourth.
    EXPECT_FALSE(heard_soon(3, [] { ::raise(SIGHUP); })) << "the third ended a wait for a fourth";
    EXPECT_EQ(further_stops(), 3u);
    EXPECT_TRUE(heard_soon(3, [] { ::raise(SIGTERM); }));
    EXPECT_EQ(stop_signal(), SIGINT);
  });
}

// On the program's runtime (two workers), a body's coroutines and the listener beside it never
// run at once, so the listener that wins cancels the body where no part of it is running. Two
// branches of the body hop through its executor again and again, each noting how many are
// inside; on the runtime's bare executor they ran on both workers at once.
TEST(CtrlCRace, TheBodyAndItsListenerRunOneAtATimeOnARuntimeOfTwoWorkers) {
  Runtime runtime(2);
  runtime.start_workers();
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto branch = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3000; ++i) {
      const int now = inside.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
      while (std::chrono::steady_clock::now() < until) {
      }
      inside.fetch_sub(1);
      co_await asio::post(executor, asio::use_awaitable);
    }
  };
  auto body = [&]() -> asio::awaitable<CommandResult> {
    using namespace asio::experimental::awaitable_operators;
    co_await (branch() && branch());
    co_return CommandResult(0u);
  };
  RunContext context = fresh_context();
  const CommandResult result = runtime.block_on(run_until_ctrl_c(body(), context));
  EXPECT_EQ(result.value(), 0u);
  EXPECT_EQ(most.load(), 1) << "two coroutines of the body ran on two workers at once";
  EXPECT_EQ(runtime.worker_count(), 2u);
}

// Ctrl+C, from another thread, while the body races short waits against long ones without
// pause (as a transfer's chunks and a poll's time limits do): every run ends as interrupted,
// at once. Cancelled from the other worker, such runs raced on the cancellation slots (the
// thread sanitizer reported it) and crashed.
/// One round of the test below: 0 when the run ended as interrupted, in time.
int ctrl_c_while_racing_short_waits(int round) {
  Runtime runtime(2);
  runtime.start_workers();
  auto body = []() -> asio::awaitable<CommandResult> {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      asio::steady_timer later(executor, std::chrono::hours(1));
      co_await (asio::post(executor, asio::use_awaitable) || later.async_wait(asio::use_awaitable));
    }
  };
  RunContext context = fresh_context();
  std::thread typist;
  auto type_ctrl_c_soon = [&typist, round] {
    typist = std::thread([round] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * round));
      ::kill(::getpid(), SIGINT);
    });
  };
  const auto started = std::chrono::steady_clock::now();
  const CommandResult result =
      runtime.block_on(run_until_ctrl_c(body(), context, type_ctrl_c_soon));
  typist.join();
  const bool in_time = std::chrono::steady_clock::now() - started < std::chrono::seconds(5);
  return result && *result == 130u && in_time ? 0 : 1;
}

TEST(CtrlCRace, CtrlCWhileTheBodyRacesShortWaitsEndsTheRun) {
  // Each round is a process of its own: the stop is the process's, and one that came before a
  // listener began ends it at once.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    test::in_own_process([round] { EXPECT_EQ(ctrl_c_while_racing_short_waits(round), 0); });
  }
}

// The recording's listener for the end of its session: SIGTERM and SIGHUP are each caught (the
// default action would end this process) and set the interrupted flag as Ctrl+C does. Each as
// the first stop of a process of its own.
TEST(CtrlCRace, TheTerminationListenerCatchesSigtermAndSighup) {
  for (int number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    test::in_own_process([number] {
      run(termination_listener_or_never([number] { ::raise(number); }));
      EXPECT_TRUE(interrupted());
      EXPECT_EQ(stop_signal(), number);
    });
  }
}

// Every command's stop listener hears each of the three stop signals (the default action of each
// would end this process), and a stopped command's exit code tells which it was.
TEST(CtrlCRace, TheStopListenerCatchesEveryStopSignal) {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    test::in_own_process([number] {
      EXPECT_TRUE(run(ctrl_c_listener([number] { ::raise(number); })));
      EXPECT_TRUE(interrupted());
      EXPECT_EQ(stop_signal(), number);
      EXPECT_EQ(interrupted_exit_code(),
                number == SIGINT ? 130u : 128u + static_cast<unsigned>(number));
    });
  }
}

// A synchronous command on its thread: a stop signal does not abandon it; it is awaited to its
// end (its clean-up done) and the run ends as interrupted, whatever the work returned.
TEST(CtrlCRace, AStoppedSynchronousCommandIsAwaitedToItsEnd) {
  test::in_own_process([] {
    // Finished first (before any stop of this process): its own result.
    {
      RunContext quiet = fresh_context();
      std::function<CommandResult()> quick = [] {
        return CommandResult(fail(CommandFailure(std::string("boom"))));
      };
      const CommandResult failed = run(run_blocking_until_stopped(std::move(quick), quiet));
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().text(), "boom");
      EXPECT_EQ(quiet.outcome->recorded_error_code(), std::nullopt);
    }

    RunContext context = fresh_context();
    auto cleaned = std::make_shared<std::atomic<bool>>(false);
    std::function<CommandResult()> work = [cleaned]() -> CommandResult {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!interrupted() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the command's clean-up
      cleaned->store(true);
      return CommandResult(0u);
    };
    const CommandResult result =
        run(run_blocking_until_stopped(std::move(work), context, [] { ::raise(SIGTERM); }));
    EXPECT_TRUE(cleaned->load());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 130u);
    EXPECT_EQ(context.outcome->recorded_error_code(), CliErrorCode::Interrupted);
  });
}

// The work begins only once its listener holds the stop signals: a signal at the work's very
// start is a stop (the run ends as interrupted), never the signal's default action, which would
// end the process with the work's files left behind. Each round is a process of its own (the
// stop flags are the process's) and gives the work's thread another chance to start first.
TEST(CtrlCRace, ASignalAsTheSynchronousWorkBeginsIsAStop) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    test::in_own_process([] {
      RunContext context = fresh_context();
      std::function<CommandResult()> work = []() -> CommandResult {
        ::raise(SIGINT);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!interrupted() && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return CommandResult(0u);
      };
      const CommandResult result = run(run_blocking_until_stopped(std::move(work), context));
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(*result, 130u);
    });
  }
}

}  // namespace
}  // namespace ovix::cli
