#pragma once
// The wait of a streaming phase: the next tick of the update ticker (one period apart, missed
// ticks skipped), or before the first valid frame the start-up deadline, raced with Ctrl+C.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "commands/common/command_failure.hpp"
#include "commands/viz/run/live_state.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::cli::viz {

class UpdateTicker {
 public:
  /// `executor`: the one the waiting task runs on (a strand, or a context one thread runs),
  /// where Ctrl+C also cuts the wait short.
  UpdateTicker(const asio::any_io_executor& executor, std::chrono::nanoseconds period,
               LiveClock::time_point first_tick)
      : shared_(std::make_shared<Shared>(executor)), period_(period), next_(first_tick) {}

  struct Woke {
    bool tick = false;   ///< a tick is due (its time is `now`)
    bool ended = false;  ///< Ctrl+C, or the listener failed (`failure`)
    std::optional<CommandFailure> failure;
    LiveClock::time_point now{};
  };
  /// Waits for the next tick, for `deadline` when it comes first, or for Ctrl+C ("\ninterrupted,
  /// disconnecting...\n" on standard error). A tick's wait is the timer's alone: Ctrl+C cancels
  /// it from the executor.
  asio::awaitable<Woke> wait(sdk::InterruptSource& interrupt,
                             std::optional<LiveClock::time_point> deadline);

 private:
  // What the interrupt's callback reaches while the ticker lives.
  struct Shared {
    explicit Shared(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
  };
  std::shared_ptr<Shared> shared_;
  bool watching_ = false;  ///< the interrupt's callback is registered
  std::chrono::nanoseconds period_;
  LiveClock::time_point next_;
};

/// `no_data`: "No valid visualization frame arrived before the startup timeout." once `now` is
/// at or past `deadline` and no valid frame was seen; none otherwise.
std::optional<CommandFailure> startup_timeout(bool first_frame_seen,
                                              std::optional<LiveClock::time_point> deadline,
                                              LiveClock::time_point now);

}  // namespace ovix::cli::viz
