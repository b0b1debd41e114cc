/*
 * Drives `UpdateTicker::wait` with real time and a fake Ctrl+C, checking the tick grid, the
 * interrupt, a failing listener and the start-up deadline. Each test hands a coroutine to `run`,
 * which spawns it on the fixture's strand and blocks the test thread until its result is in. Two
 * threads serve the context, so a press can be handled while the strand is busy. Time bounds are
 * loose upwards, to allow for a slow machine.
 */
#include "commands/viz/run/update_ticker.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "output/stream.hpp"
#include "sdk/typed/sub_wait_test_support.hpp"

namespace ovix::cli::viz {
namespace {

using namespace std::chrono_literals;
using sdk::testing::FakeCtrlC;

// A streaming phase's waits on a strand of their own (as a command body's), the context run by
// two threads of the test.
class UpdateTickerTest : public ::testing::Test {
 protected:
  // The joins return only when the context has no work left, so both the pending listener and the
  // work guard have to go first.
  ~UpdateTickerTest() override {
    ctrl_c.press();  // a listener still waiting ends, so the context runs out of work
    guard.reset();
    for (auto& runner : runners) runner.join();
  }

  // Blocking here also keeps the callers' temporary lambdas alive: a coroutine reads its captures
  // through the lambda object, which dies at the end of the calling statement.
  template <class R>
  R run(asio::awaitable<R> task) {
    auto done = asio::co_spawn(strand, std::move(task), asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the waits did not end within 10 s";
      // The press ends a wait that hangs, so that `get` below can return and the test fails
      // instead of blocking.
      ctrl_c.press();
    }
    return done.get();
  }

  asio::io_context io;
  // Declared before the threads: without outstanding work `io.run()` would return at once and
  // nothing would run the coroutines.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread runners[2] = {std::thread([this] { io.run(); }), std::thread([this] { io.run(); })};
  asio::any_io_executor strand = asio::make_strand(io);
  FakeCtrlC ctrl_c;
  sdk::InterruptSource interrupt{ctrl_c.listener()};
  std::string err;
  StreamCapture capture{Stream::Stderr, err};
};

TEST_F(UpdateTickerTest, TicksComeOnePeriodApartAndALateTickSkipsTheMissedOnes) {
  struct Seen {
    std::vector<LiveClock::time_point> ticks;
    LiveClock::time_point first;
  };
  const Seen seen = run([this]() -> asio::awaitable<Seen> {
    Seen s;
    s.first = LiveClock::now();
    UpdateTicker ticker(strand, 30ms, s.first);
    for (int i = 0; i < 4; ++i) {
      auto woke = co_await ticker.wait(interrupt, std::nullopt);
      if (woke.tick) s.ticks.push_back(woke.now);
      // Blocks the strand from about 30 ms to 130 ms. The third wait then finds its time of 60 ms
      // past, returns at once and moves the next tick to 150 ms.
      if (i == 1) std::this_thread::sleep_for(100ms);  // a slow tick, till about 130 ms
    }
    co_return s;
  }());
  ASSERT_EQ(seen.ticks.size(), 4u);
  EXPECT_LT(seen.ticks[0] - seen.first, 20ms);  // the first is due at once
  EXPECT_GE(seen.ticks[1] - seen.first, 30ms);
  // The ticks due at 60, 90 and 120 ms are one, taken at once after the slow tick; the next
  // is the first of the grid still ahead.
  EXPECT_GE(seen.ticks[2] - seen.first, 130ms);
  EXPECT_GE(seen.ticks[3] - seen.first, 150ms);
  EXPECT_EQ(err, "");
}

TEST_F(UpdateTickerTest, CtrlCEndsAWaitAtOnceWhetherItCameDuringTheWaitOrDuringATick) {
  for (const bool before : {false, true}) {
    SCOPED_TRACE(before ? "pressed during a tick" : "pressed during the wait");
    // Keys and source are new for each pass, so the second does not start with a press behind it.
    FakeCtrlC keys;
    sdk::InterruptSource source{keys.listener()};
    err.clear();
    const auto began = LiveClock::now();
    std::thread presser;
    const UpdateTicker::Woke woke = run([&]() -> asio::awaitable<UpdateTicker::Woke> {
      UpdateTicker ticker(strand, 10s, LiveClock::now());
      auto first = co_await ticker.wait(source, std::nullopt);
      EXPECT_TRUE(first.tick);
      if (before) {
        keys.press();
        // The strand is held during this sleep, so a cancel posted to it cannot run before the
        // coroutine suspends in the second wait.
        std::this_thread::sleep_for(50ms);  // a tick's work
      } else {
        presser = std::thread([&keys] {
          std::this_thread::sleep_for(50ms);
          keys.press();
        });
      }
      co_return co_await ticker.wait(source, std::nullopt);  // ten seconds unless cut short
    }());
    // The presser holds `keys` by reference and must be joined before the pass ends.
    if (presser.joinable()) presser.join();
    EXPECT_TRUE(woke.ended);
    EXPECT_FALSE(woke.tick);
    EXPECT_FALSE(woke.failure.has_value());
    EXPECT_LT(LiveClock::now() - began, 2s);
    EXPECT_EQ(err, "\ninterrupted, disconnecting...\n");
  }
}

TEST_F(UpdateTickerTest, AListenerThatCouldNotRegisterEndsTheWaitWithItsFailure) {
  const auto began = LiveClock::now();
  std::thread refuser([this] {
    std::this_thread::sleep_for(50ms);
    ctrl_c.refuse();
  });
  const UpdateTicker::Woke woke = run([this]() -> asio::awaitable<UpdateTicker::Woke> {
    UpdateTicker ticker(strand, 10s, LiveClock::now() + 10s);
    co_return co_await ticker.wait(interrupt, std::nullopt);
  }());
  refuser.join();
  EXPECT_LT(LiveClock::now() - began, 2s);
  EXPECT_TRUE(woke.ended);
  ASSERT_TRUE(woke.failure.has_value());
  // `rfind` from position 0 tests for a prefix; the listener's own message follows it.
  EXPECT_EQ(woke.failure->text().rfind("failed to listen for Ctrl+C: ", 0), 0u)
      << woke.failure->text();
  // The "interrupted" line belongs to a real Ctrl+C, so a failed listener leaves standard error
  // empty.
  EXPECT_EQ(err, "");
}

TEST_F(UpdateTickerTest, TheStartUpDeadlineEndsAWaitBeforeTheTick) {
  const auto began = LiveClock::now();
  const UpdateTicker::Woke woke = run([&]() -> asio::awaitable<UpdateTicker::Woke> {
    UpdateTicker ticker(strand, 10s, began + 10s);
    co_return co_await ticker.wait(interrupt, began + 40ms);
  }());
  // Neither flag is set when the deadline alone woke the wait; the caller has to compare `now`
  // with the deadline.
  EXPECT_FALSE(woke.ended);
  EXPECT_FALSE(woke.tick);
  EXPECT_GE(woke.now - began, 40ms);
  EXPECT_LT(woke.now - began, 2s);
}

}  // namespace
}  // namespace ovix::cli::viz
