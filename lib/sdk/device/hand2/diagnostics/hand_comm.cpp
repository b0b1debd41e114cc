/*
 * Converts the communication poll's snapshot into the per-joint and summary figures of the joint
 * diagnostics. Wide 64-bit counters are clamped into the narrower summary fields, and parts the
 * poll has not delivered keep their default values.
 */
#include "sdk/device/hand2/diagnostics/hand_comm.hpp"

#include <algorithm>
#include <limits>

namespace ovix::sdk {
namespace {

// Joints are numbered through finger by finger: joint 6 is read from finger 6 / 4 = 1, slot 6 % 4
// = 2.
constexpr std::size_t kJointsPerFinger = 4;
constexpr std::size_t kFingertipSlot = 4;

template <class T>
T saturate(std::uint64_t value) {
  // Clamps in 64 bits before the cast, so 70000 becomes 65535 in a 16-bit field instead of
  // wrapping to 4464.
  return static_cast<T>(std::min<std::uint64_t>(value, std::numeric_limits<T>::max()));
}

}  // namespace

HandCommSnapshot hand_comm_snapshot(const CommDiagSnapshot& snapshot,
                                    std::chrono::steady_clock::time_point now) {
  HandCommSnapshot out;
  core::Hand2CommSummary& s = out.summary;
  if (snapshot.diagnostics_present) {
    for (std::size_t j = 0; j < out.joints.size(); ++j) {
      const auto& node =
          snapshot.diagnostics.fingers[j / kJointsPerFinger].nodes[j % kJointsPerFinger];
      out.joints[j] = JointCommStats{node.response_rate_pct, node.timeout_total};
    }
    for (std::size_t f = 0; f < snapshot.diagnostics.fingers.size(); ++f) {
      const auto& tip = snapshot.diagnostics.fingers[f].nodes[kFingertipSlot];
      // Bit f stands for finger f, so fingers 0 and 2 online give a mask of 5.
      if (tip.online != 0) s.tactile_online_mask |= static_cast<std::uint8_t>(1u << f);
      s.tactile_response_rate_pct[f] = tip.response_rate_pct;
      s.tactile_timeout_total[f] = tip.timeout_total;
    }
  }
  // Stays in place when no read has succeeded or the last success lies after `now`.
  s.age_ms = 0xFFFF;
  if (snapshot.last_success && now >= *snapshot.last_success) {
    const auto age =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *snapshot.last_success);
    s.age_ms = saturate<std::uint16_t>(static_cast<std::uint64_t>(age.count()));
  }
  s.e2e_received = saturate<std::uint32_t>(snapshot.stream_sums.received);
  s.e2e_lost = saturate<std::uint32_t>(snapshot.stream_sums.gaps);
  s.e2e_reordered = saturate<std::uint16_t>(snapshot.stream_sums.reordered);
  s.e2e_duplicates = saturate<std::uint16_t>(snapshot.stream_sums.duplicates);
  s.e2e_window_loss_x100 = snapshot.window_loss_x100;
  if (snapshot.request_counters) {
    s.rpc_total = saturate<std::uint32_t>((*snapshot.request_counters)[0]);
    s.rpc_retries = saturate<std::uint16_t>((*snapshot.request_counters)[1]);
    s.rpc_timeouts = saturate<std::uint16_t>((*snapshot.request_counters)[2]);
  }
  s.comm_get_failures = snapshot.failed_reads;
  s.sdk_dropped = saturate<std::uint32_t>(snapshot.stream_sums.lagged);
  return out;
}

}  // namespace ovix::sdk
