#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/interrupt.hpp"
#include "base/channel/oneshot.hpp"
#include "client/stop_deadline.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/common/run_context.hpp"
#include "output/stream.hpp"

namespace ovix::cli {

/// Runs a device command's `body` beside a Ctrl+C listener, as the top-level dispatch does:
/// - the body finishes first: its result, unless it failed once the process had begun to stop
///   (a failure the stop brought about) without having begun its change: then as Ctrl+C first;
/// - Ctrl+C once the body has begun its change (`begin_change`): the body runs on to its end,
///   and its result is the command's (it finishes the change and reports it);
/// - Ctrl+C first: no change begins from then (`hold_off_change`), the body is cancelled (its
///   pending waits end and its frame is destroyed), `interrupted` is recorded in the run's
///   outcome, the process is asked to leave quickly (a session clean-up still running on a
///   blocking worker gets one second at shut-down), every progress drawing still shown is
///   cleared for good, and the result is exit code 130;
/// - the listener cannot register: the failure "failed to listen for Ctrl+C" with the
///   registration error as its cause, and the command does not run on.
/// The body and the listener run on a strand of their own (`base::run_on_own_strand`).
/// `on_registered` runs once Ctrl+C is caught (tests use it).
asio::awaitable<CommandResult> run_until_ctrl_c(asio::awaitable<CommandResult> body,
                                                RunContext& context,
                                                std::function<void()> on_registered = {});

/// The end of a command's run that its stop cut short, once whatever it reports is out: the
/// stop recorded in the run's outcome, the process asked to leave quickly, every progress
/// drawing cleared for good; exit code 130 (the stop's signal then ends the process).
CommandResult ended_by_stop(RunContext& context);

/// Runs a synchronous command's `work` on a thread of its own beside a stop listener:
/// - the work finishes first, before any stop: its result;
/// - a stop signal first: the work sees `interrupted()` at its next step and ends, removing what
///   it had begun, or at its change, which then does not begin (`begin_change`); its end is
///   awaited (a further signal meanwhile waits too), `interrupted` is recorded in the run's
///   outcome and the result is exit code 130, whatever the work returned;
/// - a stop once the work has begun its change: its end is awaited and its result is the
///   command's (it finishes the change and reports it);
/// - the listener cannot register: the work is awaited and the failure is "failed to listen for
///   Ctrl+C".
/// `work` may use what the caller holds: it has ended whenever this returns. The job's end and
/// the listener race on a strand of their own (`base::run_on_own_strand`).
asio::awaitable<CommandResult> run_blocking_until_stopped(std::function<CommandResult()> work,
                                                          RunContext& context,
                                                          std::function<void()> on_registered = {});

/// Sets what runs on a blocking work's thread once the work has returned, just before its end
/// is handed back (nothing by default). For the test build, which stops the run there; set
/// before any command runs.
void set_blocking_work_end_hook(std::function<void()> hook);

/// Sets how long the listener of `run_until_ctrl_c` takes, once it heard the stop, before it
/// ends the body (none by default). For the test build, which plays a loaded machine there: a
/// step of the body that gave up its wait at the stop hands its end back first. Set before any
/// command runs.
void set_stop_listener_delay(std::chrono::milliseconds delay);

/// First line `calib tactile` writes on standard error after the first Ctrl+C.
inline constexpr std::string_view kCancellingTactile =
    "\nCancelling tactile calibration; waiting for the SDK to finish safely...\n";
/// Second line after the first Ctrl+C.
inline constexpr std::string_view kPressCtrlCAgain =
    "  press Ctrl+C again to exit without waiting for the SDK\n";

/// Writes `text` on standard error.
inline void write_cancel_notice(std::string_view text) { write_to(Stream::Stderr, text); }

/// `calib tactile`'s two-stage Ctrl+C. The calibration runs as its own task; the first Ctrl+C
/// (which sets the interrupted flag) writes the two cancellation lines and calls `cancel`, after
/// which the calibration winds down as a put-back (`client::PutBackScope`: the stop's bound
/// does not end its requests) and is awaited again beside a second listener (which does not): the
/// calibration's result is the command's; a second Ctrl+C ends the process at once as an
/// interrupt, with no further output, once `before_exit` has run (it tells the glove that the
/// session is over, in a short bound). A listener that cannot register fails the command with
/// "failed to listen for Ctrl+C" or "failed to listen for a second Ctrl+C".
/// When the calibration's own result is returned, its task has ended; a listener failure only
/// tells the task to cancel, so it may still be running. `calibration` must therefore own what
/// it uses (timers and other runtime objects included) rather than borrow it from the caller.
template <class T>
asio::awaitable<Result<T, CommandFailure>> tactile_calibration_with_ctrl_c(
    asio::awaitable<Result<T, CommandFailure>> calibration, std::function<void()> cancel,
    std::function<void()> before_exit, std::function<void()> on_registered = {},
    std::function<void()> on_second_registered = {}) {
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

  // Both races on the caller's strand (the `calib` command's own), where the calibration runs too.
  auto first_listener = ctrl_c_listener(std::move(on_registered));
  auto first_result = receiver.async_recv(asio::use_awaitable);
  auto first_race = std::move(first_result) || std::move(first_listener);
  auto first = co_await std::move(first_race);
  if (first.index() == 0) co_return take(std::move(std::get<0>(first)));
  if (const auto& listened = std::get<1>(first); !listened) {
    Outcome failed = give_up(listened.error(), "failed to listen for Ctrl+C");
    co_return failed;
  }

  write_cancel_notice(kCancellingTactile);
  write_cancel_notice(kPressCtrlCAgain);
  // The wind-down releases what the calibration holds of the glove and ends its run: the bound
  // of a stopping process does not cut it short; a second Ctrl+C does.
  const client::PutBackScope winding_down;
  cancel();

  auto second_listener = second_ctrl_c_listener(std::move(on_second_registered));
  auto second_result = receiver.async_recv(asio::use_awaitable);
  auto second_race = std::move(second_result) || std::move(second_listener);
  auto second = co_await std::move(second_race);
  if (second.index() == 0) co_return take(std::move(std::get<0>(second)));
  if (const auto& listened = std::get<1>(second); !listened) {
    Outcome failed = give_up(listened.error(), "failed to listen for a second Ctrl+C");
    co_return failed;
  }
  if (before_exit) before_exit();
  exit_as_interrupted();
}

}  // namespace ovix::cli
