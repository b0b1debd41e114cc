/*
 * Maps a stream's state to a fixed lowercase word; the returned pointers are to string literals
 * and stay valid.
 */
#include "viz/data_status.hpp"

namespace ovix::viz {

const char* state_name(StreamStatus::State state) {
  switch (state) {
    case StreamStatus::State::Waiting:
      return "waiting";
    case StreamStatus::State::Live:
      return "live";
    case StreamStatus::State::Stale:
      return "stale";
    case StreamStatus::State::Unavailable:
      return "unavailable";
    case StreamStatus::State::Ended:
      return "ended";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "unknown";
}

}  // namespace ovix::viz
