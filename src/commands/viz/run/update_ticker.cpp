/*
 * Sleeps on one timer until the next tick or an earlier deadline, and lets a completed interrupt
 * cut that sleep short. The interrupt is looked up again after waking and comes before a due tick,
 * so one wake never reports both. `startup_timeout` then judges the returned `now` against the
 * same deadline.
 */
#include "commands/viz/run/update_ticker.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "commands/viz/run/viz_report.hpp"
#include "output/cli_error.hpp"
#include "output/stream.hpp"

namespace ovix::cli::viz {

asio::awaitable<UpdateTicker::Woke> UpdateTicker::wait(
    sdk::InterruptSource& interrupt, std::optional<LiveClock::time_point> deadline) {
  asio::steady_timer& timer = shared_->timer;
  interrupt.start(timer.get_executor());
  // Registered once per ticker: only the source given to the first wait can cancel the timer.
  if (!watching_) {
    watching_ = true;
    // Called on the listener's thread: the cancel runs on the timer's executor, where the wait
    // is started, so it finds the wait started or its result already in.
    interrupt.on_completed(
        shared_, [weak = std::weak_ptr<Shared>(shared_), executor = timer.get_executor()] {
          asio::post(executor, [weak] {
            if (auto alive = weak.lock()) alive->timer.cancel();
          });
        });
  }
  if (!interrupt.result()) {
    // A cancelled wait comes back as a value, not an exception, and is dropped; the state is read
    // afresh below.
    timer.expires_at(deadline && *deadline < next_ ? *deadline : next_);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  Woke out;
  if (const auto listened = interrupt.result()) {
    out.ended = true;
    if (!*listened) {
      out.failure = CommandFailure(std::string(listened->error().message()))
                        .context("failed to listen for Ctrl+C");
    } else {
      write_to(Stream::Stderr, "\ninterrupted, disconnecting...\n");
    }
    co_return out;
  }
  out.now = LiveClock::now();
  if (out.now >= next_) {
    // With `next_` at 60 ms, a 30 ms period and `now` at 130 ms, `next_` becomes 150 ms. The
    // period must be positive, or this loop would not end.
    out.tick = true;
    while (next_ <= out.now) next_ += period_;  // missed ticks are skipped
  }
  co_return out;
}

std::optional<CommandFailure> startup_timeout(bool first_frame_seen,
                                              std::optional<LiveClock::time_point> deadline,
                                              LiveClock::time_point now) {
  if (first_frame_seen || !deadline || now < *deadline) return std::nullopt;
  return CommandFailure(CliError::make(CliErrorCode::NoData, std::string(kNoFrameBeforeTimeout)));
}

}  // namespace ovix::cli::viz
