#include "commands/viz/run/page_status.hpp"

#include <fmt/format.h>

#include "commands/viz/glove/glove_stream.hpp"
#include "commands/viz/hand/hand_stream.hpp"

namespace ovix::cli::viz {
namespace {

using ovix::viz::StreamStatus;
using State = StreamStatus::State;

// Entry `i` of `out`, appended when `out` is shorter.
StreamStatus& entry(ovix::viz::DataStatus& out, std::size_t i) {
  if (out.streams.size() <= i) out.streams.resize(i + 1);
  return out.streams[i];
}

State state_of(const LiveState& live, bool active) {
  if (!active) return State::Ended;
  switch (live.kind) {
    case LiveState::Kind::Live:
      return State::Live;
    case LiveState::Kind::Stale:
      return State::Stale;
    case LiveState::Kind::Unavailable:
      return State::Unavailable;
    case LiveState::Kind::None:
    case LiveState::Kind::Waiting:
      break;
  }
  return State::Waiting;
}

// A stream of the hand: its problem as its warning line gave it, "{name}: {problem}", except
// for an ended stream, whose line `ended_line` gives.
template <class EndedLine>
void fill_hand_entry(StreamStatus& e, std::string_view name, const LiveState& live, bool active,
                     const EndedLine& ended_line) {
  e.name.assign(name);
  e.state = state_of(live, active);
  e.detail.clear();
  if (e.state == State::Ended) {
    e.detail = ended_line();
  } else if (auto problem = live.problem_text()) {
    fmt::format_to(std::back_inserter(e.detail), "{}: {}", name, *problem);
  }
}

}  // namespace

void hand_page_status(const HandStreamState& state, ovix::viz::DataStatus& out) {
  std::size_t n = 0;
  if (state.joint_sub) {
    // The joint stream's end is kept as its whole warning line.
    fill_hand_entry(entry(out, n++), "joint_states", state.joint, state.joint_active,
                    [&] { return state.joint.problem; });
  }
  for (std::size_t f = 0; f < state.tips.size(); ++f) {
    const FingertipSlot& tip = state.tips[f];
    if (!tip.sub) continue;
    const std::string label = fmt::format("{} fingertip", hand_finger_name(static_cast<int>(f)));
    fill_hand_entry(entry(out, n++), label, tip.state, tip.active,
                    [&] { return fmt::format("{} {}", label, tip.state.problem); });
  }
  out.streams.resize(n);
}

void glove_page_status(const GloveStreamState& state, ovix::viz::DataStatus& out) {
  out.streams.resize(state.live.size());
  for (std::size_t slot = 0; slot < state.live.size(); ++slot) {
    StreamStatus& e = out.streams[slot];
    const LiveState& live = state.live[slot];
    e.name.assign(glove_slot_name(slot));
    e.state = state_of(live, state.alive[slot]);
    // A glove slot keeps its problem as the whole line the terminal gave (or would give) of it.
    if (e.state == State::Live || e.state == State::Waiting) {
      e.detail.clear();
    } else {
      e.detail.assign(live.problem);
    }
  }
}

}  // namespace ovix::cli::viz
