/*
 * Detects live streams that have gone silent and keeps a problem from being printed again while
 * the state still holds the same text.
 */
#include "commands/viz/run/live_state.hpp"

#include <fmt/format.h>

#include "output/diagnostics.hpp"

namespace ovix::cli::viz {

std::string staleness_text(std::chrono::nanoseconds threshold) {
  return fmt::format("no frame received for {:.1f} s",
                     std::chrono::duration<double>(threshold).count());
}

std::optional<std::string> check_staleness(LiveState& state, LiveClock::time_point now,
                                           std::chrono::nanoseconds threshold) {
  // A gap equal to the threshold still counts as live; a stream already stale is not reported
  // again.
  if (state.kind != LiveState::Kind::Live || now - state.last_frame <= threshold)
    return std::nullopt;
  std::string text = staleness_text(threshold);
  state.set_problem(text);
  return text;
}

void warn_once(std::string_view stream, LiveState& state, const std::string& text) {
  if (state.problem_text() != text) print_warning(fmt::format("{}: {}", stream, text));
  state.set_problem(text);
}

}  // namespace ovix::cli::viz
