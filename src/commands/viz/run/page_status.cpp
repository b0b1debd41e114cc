#include "commands/viz/run/page_status.hpp"

#include <fmt/format.h>

#include <iterator>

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

// A stream of the hand, named `e.name`: its problem as its warning line gave it, "{name}:
// {problem}"; once it ended, its end line: the problem itself when `end_is_line` (the joint
// stream keeps its whole end line), else "{name} {problem}". Written in place: no allocation
// once the entry has room.
void fill_hand_entry(StreamStatus& e, const LiveState& live, bool active, bool end_is_line) {
  e.state = state_of(live, active);
  e.detail.clear();
  if (e.state == State::Ended && end_is_line) {
    e.detail.assign(live.problem);
  } else if (e.state == State::Ended) {
    fmt::format_to(std::back_inserter(e.detail), "{} {}", e.name, live.problem);
  } else if (e.state == State::Stale || e.state == State::Unavailable) {
    fmt::format_to(std::back_inserter(e.detail), "{}: {}", e.name, live.problem);
  }
}

}  // namespace

void hand_page_status(const HandStreamState& state, ovix::viz::DataStatus& out) {
  std::size_t n = 0;
  if (state.joint_sub) {
    StreamStatus& e = entry(out, n++);
    e.name.assign("joint_states");
    fill_hand_entry(e, state.joint, state.joint_active, true);
  }
  for (std::size_t f = 0; f < state.tips.size(); ++f) {
    const FingertipSlot& tip = state.tips[f];
    if (!tip.sub) continue;
    StreamStatus& e = entry(out, n++);
    e.name.assign(hand_finger_name(static_cast<int>(f)));
    e.name.append(" fingertip");
    fill_hand_entry(e, tip.state, tip.active, false);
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
