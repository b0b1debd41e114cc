#pragma once

// What the program says about the data it logs, for the label a viewer shows beside it: one
// entry per data stream, in the program's order, each waiting, live, stale, unavailable or ended
// with the text the program gave the user about it. Not part of the recording: a viewer gets the
// newest one when it joins and every change after it.

#include <cstdint>
#include <string>
#include <vector>

namespace ovix::viz {

struct StreamStatus {
  /// The numbers are the wire codes.
  enum class State : std::uint8_t { Waiting = 1, Live = 2, Stale = 3, Unavailable = 4, Ended = 5 };
  std::string name;  ///< the stream as the user knows it ("joint_states", "EMF poses")
  State state = State::Waiting;
  /// What the program told the user of the stream's problem ("joint_states: no frame received
  /// for 1.0 s"); empty while waiting or live.
  std::string detail;
  friend bool operator==(const StreamStatus&, const StreamStatus&) = default;
};

struct DataStatus {
  std::vector<StreamStatus> streams;
  friend bool operator==(const DataStatus&, const DataStatus&) = default;
};

}  // namespace ovix::viz
