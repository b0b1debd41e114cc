/*
 * Drives each race to its end on a test runtime and checks which branch won and what it left
 * behind in the log, on standard error or in the interrupted flag. Ctrl+C is a real SIGINT, raised
 * from the on_registered callbacks, while short and very long timers decide which other branch can
 * finish.
 */
#include "commands/races.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "output/stream.hpp"
#include "support/run_task.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;
namespace channel = base::channel;

template <class T>
T run(asio::awaitable<T> task) {
  return test::run_task(std::move(task));
}

// Passed as on_registered, so the signal is raised only once the listener catches it; an earlier
// SIGINT could end the test process by its default action.
void raise_ctrl_c() { ::raise(SIGINT); }

/// Keeps the warnings logged while alive.
class WarningLog final : public base::log::Logger {
 public:
  WarningLog() {
    base::log::set_logger(this);
    base::log::set_max_level(base::log::Level::warn);
  }
  ~WarningLog() override {
    // The global logger pointer is cleared in the destructor's body, which runs before mutex_ and
    // lines_ are destroyed.
    base::log::set_logger(nullptr);
    base::log::set_max_level(base::log::Level::off);
  }
  bool enabled(const base::log::Metadata&) const noexcept override { return true; }
  // Builds an owned string from the record, and the mutex lets lines() take its copy while another
  // thread logs.
  void log(const base::log::Record& r) noexcept override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(r.target) + ": " + std::string(r.message));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(NextFrame, MessageStallLagCloseAndCtrlC) {
  WarningLog log;
  auto [tx, rx] = channel::make_broadcast<int>(2);
  (void)tx.send(7);
  auto frame = run(next_frame_or_interrupt(rx, 10s));
  ASSERT_EQ(frame.index(), 2u);
  EXPECT_EQ(std::get<2>(frame).value(), 7);

  // The only message has been taken, so nothing but the 5 ms timer can finish.
  EXPECT_EQ(run(next_frame_or_interrupt(rx, 5ms)).index(), 1u);  // stalled

  // The channel holds 2 messages, so sending 0 to 4 pushes out 0, 1 and 2. The next receive
  // reports 3 missed, and the ones after it resume with 3 and 4.
  for (int i = 0; i < 5; ++i) (void)tx.send(i);
  frame = run(next_frame_or_interrupt(rx, 10s));
  ASSERT_EQ(frame.index(), 2u);
  EXPECT_EQ(std::get<2>(frame).error(), (channel::ChannelError{channel::ChannelErrc::kLagged, 3}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ovix_client::stream: Stream receiver lagged by 3 messages"});
  EXPECT_EQ(std::get<2>(run(next_frame_or_interrupt(rx, 10s))).value(), 3);
  EXPECT_EQ(std::get<2>(run(next_frame_or_interrupt(rx, 10s))).value(), 4);

  frame = run(next_frame_or_interrupt(rx, 10s, raise_ctrl_c));
  ASSERT_EQ(frame.index(), 0u);
  EXPECT_TRUE(std::get<0>(frame).listener);
  EXPECT_TRUE(interrupted());

  { auto gone = std::move(tx); }
  // The block above moved the sender into a local and destroyed it, which closes the channel. The
  // interrupted flag is still set from the previous step, yet the wait ends with the closed
  // stream: an old Ctrl+C does not decide a new race.
  frame = run(next_frame_or_interrupt(rx, 10s));
  ASSERT_EQ(frame.index(), 2u);
  EXPECT_EQ(std::get<2>(frame).error().code, channel::ChannelErrc::kClosed);
  // Still the single lag warning: a closed stream is returned but not logged.
  EXPECT_EQ(log.lines().size(), 1u);
}

asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(GloveCollectors, BothResultsWhateverFinishesFirst) {
  // The results keep the argument order, not the finishing order: 2 is ready after 1 ms and still
  // comes second.
  EXPECT_EQ(run(join_glove_collectors(after(20ms, 1), after(1ms, 2))), std::tuple(1, 2));
  EXPECT_EQ(run(join_glove_collectors(after(1ms, 3), after(20ms, 4))), std::tuple(3, 4));
}

/// A calibration that ends when cancelled (with `CalibrationCancelled`) or after `run_for`. Its
/// wait belongs to its task, as a procedure's state does: the fake only looks at it to cancel, so
/// nothing bound to the runtime outlives the task.
struct FakeCalibration {
  std::weak_ptr<asio::steady_timer> running;
  bool cancelled = false;  // a cancellation may come before the calibration has started
  asio::awaitable<Result<int, CommandFailure>> operator()(std::chrono::milliseconds run_for) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, run_for);
    running = timer;
    // Starts as aborted so that a cancellation made before the start skips the wait and ends on
    // the same path as a cancelled timer.
    std::error_code ec = asio::error::operation_aborted;
    if (!cancelled) {
      std::tie(ec) = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return fail(CommandFailure(CalibrationCancelled{}));
    co_return 42;
  }
  void cancel() {
    // The flag is needed as well as the timer: before the task has started, running is empty,
    // lock() gives null and only the flag carries the cancellation.
    cancelled = true;
    if (const auto timer = running.lock()) timer->cancel();
  }
};

/// Awaits `wait` and checks that the calibration's task ended before the wait did.
asio::awaitable<Result<int, CommandFailure>> calibration_ended_with(
    asio::awaitable<Result<int, CommandFailure>> wait, const FakeCalibration& calibration) {
  Result<int, CommandFailure> result = co_await std::move(wait);
  // The coroutine's local is the timer's lasting owner, so an expired pointer shows that its frame
  // is gone. It would be expired too if the calibration had never started, so the tests also check
  // the result.
  EXPECT_TRUE(calibration.running.expired());
  co_return result;
}

TEST(TactileCtrlC, CalibrationFirstKeepsItsResult) {
  FakeCalibration calibration;
  std::string err;
  StreamCapture capture(Stream::Stderr, err);
  const auto result = run(calibration_ended_with(
      tactile_calibration_with_ctrl_c(calibration(1ms), [] {}), calibration));
  EXPECT_EQ(result.value(), 42);
  EXPECT_EQ(err, "");
}

TEST(TactileCtrlC, FirstCtrlCCancelsAndWaitsForTheSdk) {
  auto calibration = std::make_shared<FakeCalibration>();
  std::string err;
  StreamCapture capture(Stream::Stderr, err);
  // The calibration would run for an hour, so the test can end soon only if the first Ctrl+C
  // reaches cancel and the wait then goes on until the task has returned its own result.
  const auto result = run(calibration_ended_with(
      tactile_calibration_with_ctrl_c((*calibration)(std::chrono::hours(1)),
                                      [calibration] { calibration->cancel(); }, raise_ctrl_c),
      *calibration));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "tactile calibration cancelled");
  EXPECT_EQ(err,
            "\nCancelling tactile calibration; waiting for the SDK to finish safely...\n"
            "  press Ctrl+C again to exit without waiting for the SDK\n");
  EXPECT_TRUE(interrupted());
}

TEST(TactileCtrlCDeathTest, SecondCtrlCEndsTheProcessAsAnInterrupt) {
  // The threadsafe style runs the test binary afresh for the child process, instead of continuing
  // in a fork of a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // KilledBySignal demands death by SIGINT itself, which a normal exit with code 130 would not
  // satisfy. The empty pattern puts no condition on standard error.
  EXPECT_EXIT(
      {
        FakeCalibration calibration;  // never told to cancel: runs for an hour
        (void)run(tactile_calibration_with_ctrl_c(calibration(std::chrono::hours(1)), [] {},
                                                  raise_ctrl_c, raise_ctrl_c));
      },
      testing::KilledBySignal(SIGINT), "");
}

TEST(RecordStartup, ReadyClosedTimedOutAndInterrupted) {
  using Names = std::set<std::string>;
  const std::vector<std::string> required = {"hand", "glove", "tactile"};

  auto [tx, rx] = channel::make_watch<Names>({"glove"});
  // The first update still lacks "tactile", so the check has to go round its loop again; the
  // second completes the set, and the unrequired "extra" must not matter.
  auto publish_later = [&tx]() -> asio::awaitable<StartupOutcome> {
    co_await after(2ms, 0);
    tx.send({"glove", "hand"});
    co_await after(2ms, 0);
    tx.send({"glove", "hand", "tactile", "extra"});
    co_return StartupOutcome(StartupReady{});
  };
  using namespace asio::experimental::awaitable_operators;
  auto both = [&]() -> asio::awaitable<StartupOutcome> {
    auto [a, b] = co_await (record_startup_check(rx, required) && publish_later());
    (void)b;
    co_return a;
  };
  EXPECT_EQ(run(both()).index(), 0u);

  tx.send({"tactile"});
  // Only "tactile" is published now, so the text lists "hand, glove": the order of required, not
  // the alphabetical order of the set.
  auto timed_out = run(record_startup_check(rx, required, 5ms));
  ASSERT_EQ(timed_out.index(), 1u);
  EXPECT_EQ(std::get<1>(timed_out).message,
            "teleoperation is not publishing all required channels: hand, glove");

  auto interrupted_run = run(record_startup_check(rx, required, 10s, raise_ctrl_c));
  // 2 is the place of Interrupted in StartupOutcome, not the index 3 it has inside the race.
  ASSERT_EQ(interrupted_run.index(), 2u);
  EXPECT_TRUE(std::get<2>(interrupted_run).listener);

  { auto gone = std::move(tx); }
  // Two names are still missing when the sender is gone, so the check fails on the closed channel
  // without using up its 10 s.
  auto closed = run(record_startup_check(rx, required, 10s));
  ASSERT_EQ(closed.index(), 1u);
  EXPECT_EQ(std::get<1>(closed).message, "recording channels closed during startup");
}

}  // namespace
}  // namespace ovix::cli
