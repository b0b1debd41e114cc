// The waits of command bodies that race several things at once, and their tests. Each race
// awaits its branches side by side on the main runtime; the first branch to complete decides
// and the others are cancelled (their pending waits end at once and their state is released).
// Races no command of the program uses yet (`sub` has its own frame wait) live here, where only
// this test compiles them; a command that needs one moves it into src/commands, as `calib
// tactile`'s two-stage Ctrl+C went to ctrl_c_race.hpp.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "app/interrupt.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/watch.hpp"
#include "base/log/log.hpp"
#include "client/stop_deadline.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/common/ctrl_c_race.hpp"
#include "output/stream.hpp"
#include "support/log_capture.hpp"
#include "support/own_process.hpp"
#include "support/run_task.hpp"

namespace ovix::cli {
namespace {

/// Ctrl+C came first; `listener` is the listener's own result (a registration failure).
struct Interrupted {
  Result<void, std::error_code> listener;
};
/// No frame within the stall limit.
struct Stalled {};

/// What `next_frame_or_interrupt` yields: the interruption, the stall, or the stream's next
/// message (a closed stream and lost messages come back as channel errors).
template <class T>
using NextFrame = std::variant<Interrupted, Stalled, base::channel::RecvResult<T>>;

/// The `sub` command's wait for the next frame of a client stream: Ctrl+C (sets the
/// interrupted flag), the stall timer of `stall_limit`, and the next message. A receiver that
/// lost messages is also logged as the warning "Stream receiver lagged by {} messages" on
/// `ovix_client::stream`. `on_registered` runs once Ctrl+C is caught (tests use it).
template <class T>
asio::awaitable<NextFrame<T>> next_frame_or_interrupt(base::channel::BroadcastReceiver<T>& stream,
                                                      std::chrono::nanoseconds stall_limit,
                                                      std::function<void()> on_registered = {}) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer stall(co_await asio::this_coro::executor, stall_limit);
  auto listener = ctrl_c_listener(std::move(on_registered));
  auto timer = stall.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto next = stream.async_recv(asio::use_awaitable);
  auto won = co_await (std::move(listener) || std::move(timer) || std::move(next));
  if (won.index() == 0) {
    NextFrame<T> out = Interrupted{std::move(std::get<0>(won))};
    co_return out;
  }
  if (won.index() == 1) {
    NextFrame<T> out = Stalled{};
    co_return out;
  }
  base::channel::RecvResult<T> message = std::move(std::get<2>(won));
  if (!message && message.error().code == base::channel::ChannelErrc::Lagged) {
    OVIX_LOG_WARN("ovix_client::stream", "Stream receiver lagged by {} messages",
                  message.error().missed);
  }
  NextFrame<T> out = std::move(message);
  co_return out;
}

/// Runs the two collectors of the glove check together and yields both results when both have
/// finished.
template <class A, class B>
asio::awaitable<std::tuple<A, B>> join_glove_collectors(asio::awaitable<A> first,
                                                        asio::awaitable<B> second) {
  using namespace asio::experimental::awaitable_operators;
  std::tuple<A, B> both = co_await (std::move(first) && std::move(second));
  co_return both;
}

/// Start-up check of `record teleop`.
struct StartupReady {};
/// A start-up failure with its text.
struct StartupFailed {
  std::string message;
};
using StartupOutcome = std::variant<StartupReady, StartupFailed, Interrupted>;

std::vector<std::string> missing_channels(const std::set<std::string>& published,
                                          const std::vector<std::string>& required) {
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    if (!published.contains(name)) missing.push_back(name);
  }
  return missing;
}

asio::awaitable<StartupOutcome> wait_until_published(
    base::channel::WatchReceiver<std::set<std::string>>& published,
    const std::vector<std::string>& required, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  while (true) {
    const std::vector<std::string> missing =
        missing_channels(published.borrow_and_update(), required);
    if (missing.empty()) co_return StartupOutcome(StartupReady{});
    auto change = published.async_changed(asio::use_awaitable);
    auto expiry = deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto won = co_await (std::move(change) || std::move(expiry));
    if (won.index() == 1) {
      co_return StartupOutcome(StartupFailed{fmt::format(
          "teleoperation is not publishing all required channels: {}", fmt::join(missing, ", "))});
    }
    if (!std::get<0>(won)) {
      co_return StartupOutcome(StartupFailed{"recording channels closed during startup"});
    }
  }
}

/// Waits until every name of `required` is in the published set, at most `limit`, beside a
/// Ctrl+C listener: ready; "recording channels closed during startup" when the set's sender
/// goes away first; "teleoperation is not publishing all required channels: " and the missing
/// names (in `required` order, joined by ", ") when the time runs out; or the interruption.
asio::awaitable<StartupOutcome> record_startup_check(
    base::channel::WatchReceiver<std::set<std::string>>& published,
    std::vector<std::string> required, std::chrono::nanoseconds limit = std::chrono::seconds(8),
    std::function<void()> on_registered = {}) {
  using namespace asio::experimental::awaitable_operators;
  auto ready = wait_until_published(published, required, limit);
  auto listener = ctrl_c_listener(std::move(on_registered));
  // The awaitable operators flatten the readiness outcome's alternatives: index 3 is Ctrl+C.
  auto won = co_await (std::move(ready) || std::move(listener));
  if (won.index() == 3) {
    StartupOutcome out = Interrupted{std::move(std::get<3>(won))};
    co_return out;
  }
  StartupOutcome out = won.index() == 0 ? StartupOutcome(StartupReady{})
                                        : StartupOutcome(std::move(std::get<1>(won)));
  co_return out;
}

// The tests.

using namespace std::chrono_literals;
namespace channel = base::channel;

template <class T>
T run(asio::awaitable<T> task) {
  return test::run_task(std::move(task));
}

void raise_ctrl_c() { ::raise(SIGINT); }

TEST(NextFrame, MessageStallLagCloseAndCtrlC) {
  test::WarningCapture log;
  auto [tx, rx] = channel::make_broadcast<int>(2);
  (void)tx.send(7);
  auto frame = run(next_frame_or_interrupt(rx, 10s));
  ASSERT_EQ(frame.index(), 2u);
  EXPECT_EQ(std::get<2>(frame).value(), 7);

  EXPECT_EQ(run(next_frame_or_interrupt(rx, 5ms)).index(), 1u);  // stalled

  for (int i = 0; i < 5; ++i) (void)tx.send(i);
  frame = run(next_frame_or_interrupt(rx, 10s));
  ASSERT_EQ(frame.index(), 2u);
  EXPECT_EQ(std::get<2>(frame).error(), (channel::ChannelError{channel::ChannelErrc::Lagged, 3}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].target, "ovix_client::stream");
  EXPECT_EQ(log.lines()[0].message, "Stream receiver lagged by 3 messages");
  EXPECT_EQ(std::get<2>(run(next_frame_or_interrupt(rx, 10s))).value(), 3);
  EXPECT_EQ(std::get<2>(run(next_frame_or_interrupt(rx, 10s))).value(), 4);

  { auto gone = std::move(tx); }
  frame = run(next_frame_or_interrupt(rx, 10s));
  ASSERT_EQ(frame.index(), 2u);
  EXPECT_EQ(std::get<2>(frame).error().code, channel::ChannelErrc::Closed);
  EXPECT_EQ(log.lines().size(), 1u);

  // The stop is the process's for good: in a process of its own.
  test::in_own_process([] {
    auto [live_tx, live_rx] = channel::make_broadcast<int>(2);
    const auto stopped = run(next_frame_or_interrupt(live_rx, 10s, raise_ctrl_c));
    ASSERT_EQ(stopped.index(), 0u);
    EXPECT_TRUE(std::get<0>(stopped).listener);
    EXPECT_TRUE(interrupted());
  });
}

asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(GloveCollectors, BothResultsWhateverFinishesFirst) {
  EXPECT_EQ(run(join_glove_collectors(after(20ms, 1), after(1ms, 2))), std::tuple(1, 2));
  EXPECT_EQ(run(join_glove_collectors(after(1ms, 3), after(20ms, 4))), std::tuple(3, 4));
}

/// A calibration that ends when cancelled (with `CalibrationCancelled`) or after `run_for`. Its
/// wait belongs to its task, as a procedure's state does: the fake only looks at it to cancel, so
/// nothing bound to the runtime outlives the task.
struct FakeCalibration {
  std::weak_ptr<asio::steady_timer> running;
  bool cancelled = false;  // a cancellation may come before the calibration has started
  /// Called as the cancelled calibration winds down (where a procedure puts its device back).
  std::function<void()> winding_down;
  asio::awaitable<Result<int, CommandFailure>> operator()(std::chrono::milliseconds run_for) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, run_for);
    running = timer;
    std::error_code ec = asio::error::operation_aborted;
    if (!cancelled) {
      std::tie(ec) = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      if (winding_down) winding_down();
      co_return fail(CommandFailure(CalibrationCancelled{}));
    }
    co_return 42;
  }
  void cancel() {
    cancelled = true;
    if (const auto timer = running.lock()) timer->cancel();
  }
};

/// Awaits `wait` and checks that the calibration's task ended before the wait did.
asio::awaitable<Result<int, CommandFailure>> calibration_ended_with(
    asio::awaitable<Result<int, CommandFailure>> wait, const FakeCalibration& calibration) {
  Result<int, CommandFailure> result = co_await std::move(wait);
  EXPECT_TRUE(calibration.running.expired());
  co_return result;
}

TEST(TactileCtrlC, CalibrationFirstKeepsItsResult) {
  FakeCalibration calibration;
  std::string err;
  StreamCapture capture(Stream::Stderr, err);
  const auto result = run(calibration_ended_with(
      tactile_calibration_with_ctrl_c(calibration(1ms), [] {}, {}), calibration));
  EXPECT_EQ(result.value(), 42);
  EXPECT_EQ(err, "");
}

TEST(TactileCtrlC, FirstCtrlCCancelsAndWaitsForTheSdk) {
  test::in_own_process([] {
    auto calibration = std::make_shared<FakeCalibration>();
    std::string err;
    StreamCapture capture(Stream::Stderr, err);
    bool ended_at_exit = false;
    const auto result = run(calibration_ended_with(
        tactile_calibration_with_ctrl_c((*calibration)(std::chrono::hours(1)),
                                        [calibration] { calibration->cancel(); },
                                        [&ended_at_exit] { ended_at_exit = true; }, raise_ctrl_c),
        *calibration));
    EXPECT_FALSE(ended_at_exit) << "the SDK's own finish closes the session";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "tactile calibration cancelled");
    EXPECT_EQ(err,
              "\nCancelling tactile calibration; waiting for the SDK to finish safely...\n"
              "  press Ctrl+C again to exit without waiting for the SDK\n");
    EXPECT_TRUE(interrupted());
  });
}

/// Run in a child (a process stops once): what the stop deadline is while a calibration that
/// Ctrl+C cancelled winds down, and after. 0 when the wind-down is not bounded by it and the
/// rest of the process is again.
int stop_deadline_around_a_wind_down() {
  using Clock = std::chrono::steady_clock;
  auto calibration = std::make_shared<FakeCalibration>();
  std::optional<Clock::time_point> during;
  calibration->winding_down = [&during] { during = client::stop_deadline(); };
  const auto result = run(tactile_calibration_with_ctrl_c((*calibration)(std::chrono::hours(1)),
                                                          [calibration] { calibration->cancel(); },
                                                          {}, raise_ctrl_c));
  if (result || !during) return 1;
  if (*during != Clock::time_point::max()) return 2;  // its requests would end at the bound
  const auto after = client::stop_deadline();
  if (after == Clock::time_point::max() || after > Clock::now() + client::kStopCleanupLimit)
    return 3;
  return 0;
}

TEST(TactileCtrlCDeathTest, TheWindDownAfterTheFirstCtrlCIsNotCutByTheStopBound) {
  test::in_own_process([] {
    std::string err;  // the cancellation lines
    StreamCapture capture(Stream::Stderr, err);
    EXPECT_EQ(stop_deadline_around_a_wind_down(), 0);
  });
}

TEST(TactileCtrlCDeathTest, SecondCtrlCEndsTheProcessAsAnInterrupt) {
  test::in_own_process_ended_by(SIGINT, [] {
    FakeCalibration calibration;  // never told to cancel: runs for an hour
    (void)run(tactile_calibration_with_ctrl_c(
        calibration(std::chrono::hours(1)), [] {}, {}, raise_ctrl_c, raise_ctrl_c));
  });
}

TEST(TactileCtrlCDeathTest, SecondCtrlCEndsTheSessionBeforeTheProcess) {
  // What the process does last before it ends: the glove's session told it is over.
  test::in_own_process_ended_by(
      SIGINT,
      [] {
        FakeCalibration calibration;
        (void)run(tactile_calibration_with_ctrl_c(
            calibration(std::chrono::hours(1)), [] {},
            [] { std::fputs("session ended\n", stderr); }, raise_ctrl_c, raise_ctrl_c));
      },
      "session ended");
}

TEST(RecordStartup, ReadyClosedTimedOutAndInterrupted) {
  using Names = std::set<std::string>;
  const std::vector<std::string> required = {"hand", "glove", "tactile"};

  auto [tx, rx] = channel::make_watch<Names>({"glove"});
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
  auto timed_out = run(record_startup_check(rx, required, 5ms));
  ASSERT_EQ(timed_out.index(), 1u);
  EXPECT_EQ(std::get<1>(timed_out).message,
            "teleoperation is not publishing all required channels: hand, glove");

  { auto gone = std::move(tx); }
  auto closed = run(record_startup_check(rx, required, 10s));
  ASSERT_EQ(closed.index(), 1u);
  EXPECT_EQ(std::get<1>(closed).message, "recording channels closed during startup");

  // The stop is the process's for good: in a process of its own.
  test::in_own_process([&rx, &required] {
    auto interrupted_run = run(record_startup_check(rx, required, 10s, raise_ctrl_c));
    ASSERT_EQ(interrupted_run.index(), 2u);
    EXPECT_TRUE(std::get<2>(interrupted_run).listener);
  });
}

}  // namespace
}  // namespace ovix::cli
