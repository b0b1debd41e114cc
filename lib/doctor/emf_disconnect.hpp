#pragma once

// The glove's EMF disconnect check: per finger, the share of raw EMF frames whose 3 x 3
// amplitude matrix shows a dead receiver row, a dead transmitter column or a silent finger.
// A pure function of recorded frames and settings.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "doctor/check_result.hpp"

namespace ovix::doctor {

/// Values of one valid raw EMF frame: 18 per finger (five fingers) and 6 feedback values.
inline constexpr std::size_t kEmfFrameValues = 96;

/// Thresholds of the EMF check.
struct EmfConfig {
  float amp_low = 0.5f;     ///< an amplitude below this (or not finite) is low
  float fail_ratio = 0.5f;  ///< a finger fails when its abnormal share is above this
};
OVIX_FIELDS(EmfConfig, amp_low, fail_ratio);

/// A finger; the enumerator names are the JSON names.
enum class EmfFinger : std::uint8_t { Thumb, Index, Middle, Ring, Pinky };
OVIX_ENUM_NAMED(EmfFinger, (Thumb, "thumb"), (Index, "index"), (Middle, "middle"), (Ring, "ring"),
                (Pinky, "pinky"));

/// One finger's counts over the valid frames (keys in this order).
struct FingerDiagnosis {
  EmfFinger finger = EmfFinger::Thumb;
  std::uint64_t abnormal_frames = 0;
  std::uint64_t total_frames = 0;
  float abnormal_ratio = 0;  ///< abnormal / total; 0 without valid frames
  CheckStatus status = CheckStatus::Skip;
  std::uint64_t all_low_frames = 0;
  std::uint64_t rx_row_frames = 0;  ///< a low receiver row, not all low
  std::uint64_t tx_col_frames = 0;  ///< a low transmitter column only
  std::string verdict;
};
OVIX_FIELDS(FingerDiagnosis, finger, abnormal_frames, total_frames, abnormal_ratio, status,
            all_low_frames, rx_row_frames, tx_col_frames, verdict);

/// The check's detail record.
struct EmfHealth {
  std::vector<FingerDiagnosis> fingers;     ///< five, thumb first
  std::vector<EmfFinger> abnormal_fingers;  ///< fingers at `warn` or `fail`, in finger order
  std::uint64_t sampled_frames = 0;
  std::uint64_t analyzed_frames = 0;
  std::uint64_t invalid_frames = 0;  ///< frames not of `kEmfFrameValues` values
};
OVIX_FIELDS(EmfHealth, fingers, abnormal_fingers, sampled_frames, analyzed_frames, invalid_frames);

/// The counts and verdicts of the frames' value lists.
EmfHealth diagnose_emf(std::span<const std::span<const float>> frames, float amp_low,
                       float fail_ratio);

/// One finger's item result.
CheckResult emf_finger_item(const FingerDiagnosis& diagnosis);

/// The "emf_disconnect" result (layer `device`) with an `EmfHealth` detail.
CheckResult check_emf_disconnect(std::span<const core::EmfRawData> frames, const EmfConfig& config);

}  // namespace ovix::doctor
