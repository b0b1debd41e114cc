#pragma once

// What the SDK hands to the tactile calibration command: the payloads of its two prompt kinds
// and the result of a finished calibration.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/fields.hpp"

namespace ovix::core::documents {

/// Payload of a "pose_ready" prompt.
struct PoseReadyPayload {
  std::uint32_t step_index = 0;
  std::uint32_t step_total = 0;
  std::string step_name;
  float seconds_per_pose = 0;
};
OVIX_FIELDS(PoseReadyPayload, step_index, step_total, step_name, seconds_per_pose);

/// Payload of a "pose_review" prompt.
struct PoseReviewPayload {
  std::uint32_t step_index = 0;
  std::uint32_t step_total = 0;
  std::string step_name;
  std::uint32_t paired_frames = 0;
  std::vector<std::string> warnings;
};
OVIX_FIELDS(PoseReviewPayload, step_index, step_total, step_name, paired_frames, warnings);

/// Result of a tactile calibration.
struct CalibrationResultData {
  std::uint64_t poses_collected = 0;
  /// Frames per pose name, in byte order of the names; a repeated name keeps its last count.
  std::map<std::string, std::uint32_t> frames_per_pose;
  std::uint32_t epochs = 0;
  double best_val_loss = 0;
  std::uint64_t alive_taxels = 0;
  double dead_pct = 0;
  bool installed = false;
  std::optional<std::string> model_dir;
  std::optional<std::uint64_t> verified_alive_taxels;
};
OVIX_FIELDS(CalibrationResultData, poses_collected, frames_per_pose, epochs, best_val_loss,
            alive_taxels, dead_pct, installed, model_dir, verified_alive_taxels);

}  // namespace ovix::core::documents
