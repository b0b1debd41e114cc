#pragma once

// Health of the host link of a second-generation hand, judged over the last samples of the
// client's link counters and reported as the hand catalog's host fault codes.

#include <cstdint>
#include <deque>
#include <vector>

namespace ovix::sdk {

inline constexpr std::uint16_t kHostLinkLossHigh = 0x91;
inline constexpr std::uint16_t kHostRequestTimeoutHigh = 0x92;
inline constexpr std::uint16_t kHostFrameDropped = 0x93;
inline constexpr std::uint16_t kHostLinkDown = 0x1091;

/// Counts since the previous sample.
struct HostLinkSample {
  std::uint64_t frames_received = 0;
  std::uint64_t frames_lost = 0;
  std::uint64_t frames_dropped = 0;
  std::uint64_t requests = 0;
  std::uint64_t request_timeouts = 0;
  bool connected = true;
};

struct HostLinkState {
  std::deque<HostLinkSample> samples;  // the last at most 10
  bool loss_high = false;
  bool timeouts_high = false;
  bool dropped = false;
  std::uint8_t dropped_hold = 0;
};

/// Adds `sample` and returns the active host codes in the order 0x91, 0x92, 0x93, 0x1091.
std::vector<std::uint16_t> evaluate_host_link(HostLinkState& state, const HostLinkSample& sample);

}  // namespace ovix::sdk
