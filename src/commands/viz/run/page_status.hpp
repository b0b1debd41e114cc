#pragma once
// What the viewer page's label says of a run's data streams: each subscribed stream's state
// (waiting, live, stale, unavailable, or ended once its subscription ended) with the text the
// terminal gave of its problem. The stream phases fill it on every tick and send it when it
// changed, so the page's label follows what the terminal says.
#include <optional>

#include "commands/viz/run/live_state.hpp"
#include "viz/data_status.hpp"

namespace ovix::cli::viz {

struct HandStreamState;
struct GloveStreamState;

/// The joint stream (when it was subscribed), then each subscribed fingertip stream, thumb to
/// pinky, written into `out` (whose room is reused).
void hand_page_status(const HandStreamState& state, ovix::viz::DataStatus& out);

/// The six glove topics in slot order, written into `out` (whose room is reused).
void glove_page_status(const GloveStreamState& state, ovix::viz::DataStatus& out);

/// Sends `current` through `send` when it differs from `sent` (none before the first), which
/// then holds a copy of it.
template <class Send>
void send_if_changed(const ovix::viz::DataStatus& current,
                     std::optional<ovix::viz::DataStatus>& sent, const Send& send) {
  if (sent && *sent == current) return;
  sent = current;
  send(current);
}

}  // namespace ovix::cli::viz
