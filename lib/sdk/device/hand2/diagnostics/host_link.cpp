/*
 * Judges the host link from a sliding window of samples and returns the active fault codes. Loss
 * and time-out flags are set over the last ten samples but cleared over the last five by a
 * stricter limit, so they do not flicker around one threshold.
 */
#include "sdk/device/hand2/diagnostics/host_link.hpp"

#include <algorithm>
#include <cstddef>

namespace ovix::sdk {
namespace {

struct Totals {
  std::uint64_t received = 0, lost = 0, requests = 0, timeouts = 0;
};

Totals last(const std::deque<HostLinkSample>& samples, std::size_t count) {
  Totals t;
  // With fewer samples than asked for, all of them are summed.
  const std::size_t from = samples.size() > count ? samples.size() - count : 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    t.received += samples[i].frames_received;
    t.lost += samples[i].frames_lost;
    t.requests += samples[i].requests;
    t.timeouts += samples[i].request_timeouts;
  }
  return t;
}

// `whole` must not be zero; the callers check their totals first.
double percent(std::uint64_t part, std::uint64_t whole) {
  return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

}  // namespace

std::vector<std::uint16_t> evaluate_host_link(HostLinkState& state, const HostLinkSample& sample) {
  state.samples.push_back(sample);
  while (state.samples.size() > 10) state.samples.pop_front();

  const Totals ten = last(state.samples, 10);
  const std::uint64_t total = ten.received + ten.lost;
  // The minimum of 100 frames keeps a few losses on a quiet link from raising the flag; 2 lost of
  // 100 is just enough.
  if (total >= 100 && percent(ten.lost, total) >= 2.0) {
    state.loss_high = true;
  } else if (state.loss_high && state.samples.size() > 4) {
    const Totals five = last(state.samples, 5);
    const std::uint64_t total5 = five.received + five.lost;
    // No traffic also clears the flag; 1 lost of 200 is exactly 0.5 and keeps it.
    if (total5 == 0 || percent(five.lost, total5) < 0.5) state.loss_high = false;
  }

  if (ten.requests >= 20 && ten.timeouts >= 2 && percent(ten.timeouts, ten.requests) >= 10.0) {
    state.timeouts_high = true;
  } else if (state.timeouts_high && state.samples.size() > 4) {
    if (last(state.samples, 5).timeouts == 0) state.timeouts_high = false;
  }

  if (sample.frames_dropped > 0) {
    state.dropped = true;
    state.dropped_hold = 0;
  } else if (state.dropped) {
    ++state.dropped_hold;
    // Clears on the fifth sample in a row without drops, which no longer reports the code.
    if (state.dropped_hold >= 5) state.dropped = false;
  }

  std::vector<std::uint16_t> codes;
  if (state.loss_high) codes.push_back(kHostLinkLossHigh);
  if (state.timeouts_high) codes.push_back(kHostRequestTimeoutHigh);
  if (state.dropped) codes.push_back(kHostFrameDropped);
  // Follows the current sample alone, with no hold.
  if (!sample.connected) codes.push_back(kHostLinkDown);
  return codes;
}

}  // namespace ovix::sdk
