#pragma once

// The one receive-and-print loop of `sub`. Both of its paths (a device resource's raw stream,
// a virtual topic's typed subscription) run this loop; they differ in the wait for the next
// item, the per-item step and the verb of their failure messages.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/sub/sub_print.hpp"
#include "output/diagnostics.hpp"
#include "output/output_mode.hpp"
#include "output/stream.hpp"

namespace ovix::cli {

/// Ctrl+C came first; `listener` is the Ctrl+C wait's own result (a registration failure).
struct SubInterrupted {
  Result<void, std::error_code> listener;
};
/// The frame time-out of this wait elapsed.
struct SubDeadline {};
/// What one wait yields: the interruption, the elapsed time-out, or the source's next item
/// (an error text when the source failed).
template <class Item>
using SubEvent = std::variant<SubInterrupted, SubDeadline, Result<Item, std::string>>;
/// What the wait after an elapsed time-out yields: the interruption, or whether the device
/// answered the probe.
using SubProbeEvent = std::variant<SubInterrupted, bool>;

/// One item after its step: its value (none when the type is unknown, or the step failed;
/// valid until the next wait), its payload length (device streams only) and the step's failure
/// text.
struct SubStepResult {
  std::optional<SubValue> value;
  std::optional<std::uint64_t> len;
  std::optional<std::string> failure;
};

struct SubLoopParams {
  std::optional<std::uint64_t> count;  ///< stop after this many items; none: no limit
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};  ///< frame time-out, for messages
  std::string_view verb;                                      ///< "decode" or "serialize"
  OutputMode mode = OutputMode::Human;
  /// Why the topic's handler refuses its input, asked when the time-out elapses; none (or no
  /// function) when nothing refuses.
  std::function<std::optional<std::string>()> refusal;
  /// Whether the process's stop has come (none: never). The probe's request is given up at the
  /// stop, so a probe that ended once it had came is the stop, never an offline device.
  std::function<bool()> stopped;
  /// Whether the device's link is being replaced (the process that shared it left, and this
  /// one takes it over): its silence then is the takeover's, not the device's, and the frame
  /// time-out waits again, for `link_change_allowance` of silence at most (none: never).
  std::function<bool()> link_changing;
  std::chrono::nanoseconds link_change_allowance{std::chrono::seconds(30)};
  /// Whether the device's link ended with a takeover that could not reach the device again
  /// (none: never). A stream that ends then ended with the device's silence, not by itself:
  /// the frame time-out's rule ends the loop once the time-out has passed since the last item.
  std::function<bool()> link_lost;
};

/// How a loop ended without error.
struct SubLoopEnd {
  bool interrupted = false;
  std::uint64_t frames = 0;
};

/// Runs the loop: before every wait the count is checked (a count of 0 waits for nothing);
/// `next()` waits for one event; an item goes through `step(item)` and is printed
/// (`print_sub_message`), a failed step counted (the first failure warned about); Ctrl+C writes
/// the interruption line and ends the loop as interrupted; an elapsed time-out runs
/// `after_timeout()` and ends with `frame_timeout_error` (or as interrupted, also when the probe
/// ended once the stop had come); a failing source
/// ends with the stream-ended error. Standard output that can no longer be written (its reader
/// went away) ends the loop as finished; Ctrl+C while the output waits for a reader that does
/// not read ends it as interrupted. On the way out, failures are summed up in a warning.
/// A Ctrl+C wait that cannot register ends the loop with `internal_error`.
template <class Item, class Next, class Step, class AfterTimeout>
asio::awaitable<Result<SubLoopEnd, CommandFailure>> sub_receive_loop(SubLoopParams params,
                                                                     Next next, Step step,
                                                                     AfterTimeout after_timeout) {
  std::uint64_t frames = 0;
  std::uint64_t failures = 0;
  bool interrupted = false;
  std::optional<CommandFailure> error;
  auto on_interrupt = [&](const SubInterrupted& i) {
    if (!i.listener) {
      error = CommandFailure(
          CliError::make(CliErrorCode::InternalError,
                         "failed to listen for Ctrl+C: " + i.listener.error().message()));
      return;
    }
    write_to(Stream::Stderr, kSubInterruptedLine);
    interrupted = true;
  };
  // Until when a takeover's silence is waited through (none: no takeover met since the last
  // item).
  std::optional<std::chrono::steady_clock::time_point> excused_until;
  auto last_item_at = std::chrono::steady_clock::now();
  while (!params.count || frames < *params.count) {
    SubEvent<Item> event = co_await next();
    if (auto* i = std::get_if<SubInterrupted>(&event)) {
      on_interrupt(*i);
      break;
    }
    if (std::holds_alternative<SubDeadline>(event) && params.link_changing &&
        params.link_changing()) {
      const auto now = std::chrono::steady_clock::now();
      if (!excused_until)
        excused_until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  params.link_change_allowance);
      if (now < *excused_until) continue;
    }
    if (std::holds_alternative<SubDeadline>(event)) {
      if (auto why = params.refusal ? params.refusal() : std::nullopt) {
        error = CommandFailure(refused_input_error(params.timeout, *why));
        break;
      }
      SubProbeEvent probed = co_await after_timeout();
      if (auto* i = std::get_if<SubInterrupted>(&probed)) {
        on_interrupt(*i);
      } else if (params.stopped && params.stopped()) {
        on_interrupt(SubInterrupted{});
      } else {
        error = CommandFailure(frame_timeout_error(params.timeout, std::get<bool>(probed)));
      }
      break;
    }
    auto& item = std::get<2>(event);
    if (!item && params.link_lost && params.link_lost()) {
      // The rest of the frame time-out, Ctrl+C polled: then the time-out's own end.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      const auto due =
          last_item_at +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(params.timeout);
      while (std::chrono::steady_clock::now() < due && !(params.stopped && params.stopped())) {
        pause.expires_after(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), due - std::chrono::steady_clock::now()));
        (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      SubProbeEvent probed{SubInterrupted{}};
      if (!(params.stopped && params.stopped())) probed = co_await after_timeout();
      if (auto* i = std::get_if<SubInterrupted>(&probed)) {
        on_interrupt(*i);
      } else {
        error = CommandFailure(frame_timeout_error(params.timeout, std::get<bool>(probed)));
      }
      break;
    }
    if (!item) {
      error = CommandFailure(stream_ended_message(item.error(), frames, params.count));
      break;
    }
    excused_until.reset();
    last_item_at = std::chrono::steady_clock::now();
    const std::uint64_t seq = frames;
    SubStepResult stepped = step(*item);
    const bool printed = print_sub_message(params.mode, seq, stepped.value, stepped.len);
    if (stepped.failure) {
      if (failures == 0) print_warning(first_failure_warning(seq, params.verb, *stepped.failure));
      ++failures;
    }
    ++frames;
    if (!printed) {
      // Ctrl+C while the output waited for its reader ends the run as interrupted; a reader
      // that went away ends it as finished.
      if (write_failure(Stream::Stdout) == ECANCELED) on_interrupt(SubInterrupted{});
      break;
    }
  }
  if (failures > 0) print_warning(failure_summary_warning(failures, frames, params.verb));
  if (error) co_return fail(std::move(*error));
  co_return SubLoopEnd{interrupted, frames};
}

}  // namespace ovix::cli
