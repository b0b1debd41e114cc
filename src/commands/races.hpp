#pragma once

// The waits of command bodies that race several things at once. Each race awaits its branches
// side by side on the main runtime; the first branch to complete decides and the others are
// cancelled (their pending waits end at once and their state is released).

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/interrupt.hpp"
#include "base/channel/broadcast.hpp"
#include "base/channel/oneshot.hpp"
#include "base/channel/watch.hpp"
#include "base/log/log.hpp"
#include "commands/command_failure.hpp"

namespace ovix::cli {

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
  if (!message && message.error().code == base::channel::ChannelErrc::kLagged) {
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

/// First line `calib tactile` writes on standard error after the first Ctrl+C.
inline constexpr std::string_view kCancellingTactile =
    "\nCancelling tactile calibration; waiting for the SDK to finish safely...\n";
/// Second line after the first Ctrl+C.
inline constexpr std::string_view kPressCtrlCAgain =
    "  press Ctrl+C again to exit without waiting for the SDK\n";

/// Writes `text` on standard error (defined beside the output layer's streams).
void write_cancel_notice(std::string_view text);

/// `calib tactile`'s two-stage Ctrl+C. The calibration runs as its own task; the first Ctrl+C
/// (which sets the interrupted flag) writes the two cancellation lines and calls `cancel`, after
/// which the calibration is awaited again beside a second listener (which does not): the
/// calibration's result is the command's; a second Ctrl+C ends the process at once as an
/// interrupt, with no further output. A listener that cannot register fails the command with
/// "failed to listen for Ctrl+C" or "failed to listen for a second Ctrl+C".
/// When the calibration's own result is returned, its task has ended; a listener failure only
/// tells the task to cancel, so it may still be running. `calibration` must therefore own what
/// it uses (timers and other runtime objects included) rather than borrow it from the caller.
template <class T>
asio::awaitable<Result<T, CommandFailure>> tactile_calibration_with_ctrl_c(
    asio::awaitable<Result<T, CommandFailure>> calibration, std::function<void()> cancel,
    std::function<void()> on_registered = {}, std::function<void()> on_second_registered = {}) {
  using namespace asio::experimental::awaitable_operators;
  using Outcome = Result<T, CommandFailure>;
  auto [sender, receiver] = base::channel::make_oneshot<Outcome>();
  // Leaving early (a listener that cannot register) cancels the calibration task, as if the
  // command had dropped it; the signal lives as long as the task may use it.
  auto abandon = std::make_shared<asio::cancellation_signal>();
  auto executor = co_await asio::this_coro::executor;
  auto slot = abandon->slot();
  auto deliver = [tx = std::move(sender), abandon](std::exception_ptr e, Outcome result) mutable {
    if (e) std::rethrow_exception(e);
    (void)tx.send(std::move(result));
  };
  asio::co_spawn(executor, std::move(calibration),
                 asio::bind_cancellation_slot(slot, std::move(deliver)));

  // The calibration task always sends before it ends, so a receive only fails on shut-down.
  auto take = [](base::channel::RecvResult<Outcome> r) -> Outcome {
    if (!r) return fail(CommandFailure(std::string("tactile calibration task ended")));
    return std::move(*r);
  };
  auto give_up = [&abandon](const std::error_code& error, std::string context) -> Outcome {
    abandon->emit(asio::cancellation_type::terminal);
    return fail(CommandFailure(error.message()).context(std::move(context)));
  };

  auto first_listener = ctrl_c_listener(std::move(on_registered));
  auto first_result = receiver.async_recv(asio::use_awaitable);
  auto first = co_await (std::move(first_result) || std::move(first_listener));
  if (first.index() == 0) co_return take(std::move(std::get<0>(first)));
  if (const auto& listened = std::get<1>(first); !listened) {
    Outcome failed = give_up(listened.error(), "failed to listen for Ctrl+C");
    co_return failed;
  }

  write_cancel_notice(kCancellingTactile);
  write_cancel_notice(kPressCtrlCAgain);
  cancel();

  auto second_listener = second_ctrl_c_listener(std::move(on_second_registered));
  auto second_result = receiver.async_recv(asio::use_awaitable);
  auto second = co_await (std::move(second_result) || std::move(second_listener));
  if (second.index() == 0) co_return take(std::move(std::get<0>(second)));
  if (const auto& listened = std::get<1>(second); !listened) {
    Outcome failed = give_up(listened.error(), "failed to listen for a second Ctrl+C");
    co_return failed;
  }
  exit_as_interrupted();
}

/// Start-up check of `record teleop`.
struct StartupReady {};
/// A start-up failure with its text.
struct StartupFailed {
  std::string message;
};
using StartupOutcome = std::variant<StartupReady, StartupFailed, Interrupted>;

/// Waits until every name of `required` is in the published set, at most `limit`, beside a
/// Ctrl+C listener: ready; "recording channels closed during startup" when the set's sender
/// goes away first; "teleoperation is not publishing all required channels: " and the missing
/// names (in `required` order, joined by ", ") when the time runs out; or the interruption.
asio::awaitable<StartupOutcome> record_startup_check(
    base::channel::WatchReceiver<std::set<std::string>>& published,
    std::vector<std::string> required, std::chrono::nanoseconds limit = std::chrono::seconds(8),
    std::function<void()> on_registered = {});

}  // namespace ovix::cli
