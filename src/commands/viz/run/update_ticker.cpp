#include "commands/viz/run/update_ticker.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "commands/viz/run/viz_report.hpp"
#include "output/cli_error.hpp"
#include "output/stream.hpp"

namespace ovix::cli::viz {

asio::awaitable<UpdateTicker::Woke> UpdateTicker::wait(
    sdk::InterruptSource& interrupt, std::optional<LiveClock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  interrupt.start(timer_.get_executor());
  timer_.expires_at(deadline && *deadline < next_ ? *deadline : next_);
  auto woke = co_await (interrupt.completed() ||
                        timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  Woke out;
  if (woke.index() == 0) {
    out.ended = true;
    if (const auto listened = interrupt.result(); listened && !*listened) {
      out.failure = CommandFailure(std::string(listened->error().message()))
                        .context("failed to listen for Ctrl+C");
    } else {
      write_to(Stream::Stderr, "\ninterrupted, disconnecting...\n");
    }
    co_return out;
  }
  out.now = LiveClock::now();
  if (out.now >= next_) {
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
