#pragma once

// The host link's health of a connected second-generation hand, as its diagnostics task reads
// it: samples of the stream statistics and the connection's request counters, judged into the
// host fault codes.

#include <array>
#include <chrono>
#include <cstdint>
#include <set>

#include "sdk/device/hand2/diagnostics/diagnostics.hpp"
#include "sdk/device/hand2/diagnostics/host_link.hpp"
#include "sdk/stream_stats.hpp"

namespace ovix::sdk {

class OvixDevice;

/// Samples of one hand's host link, each counting what happened since the one before. The link
/// counts as connected until its session is lost: a session that its owner is closing or has
/// closed is no loss.
class LinkSampler {
 public:
  /// Takes the counters the first sample counts from. `device` outlives the sampler.
  explicit LinkSampler(const OvixDevice& device);

  /// A new sample into `host`: its host codes (active, and inactive once seen), loss rate,
  /// dropped frames, request time-outs, connected flag and time.
  void sample(diagnostics::HostLinkStats& host);
  /// `sample` when the last one is at least 500 ms old.
  void maybe_sample(diagnostics::HostLinkStats& host);

 private:
  using Clock = std::chrono::steady_clock;
  void take();

  const OvixDevice& device_;
  Clock::time_point started_;
  Clock::time_point last_;
  StreamCounters totals_;
  std::array<std::uint64_t, 3> requests_{};
  HostLinkState state_;
  std::set<std::uint16_t> seen_;
};

}  // namespace ovix::sdk
