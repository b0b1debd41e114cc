#pragma once

// The SDK's `calibrate` action on a glove: parameter and user checks, full-rate EMF poses,
// pose selection, the calibration recording, pose collection, the fit on a blocking thread,
// publication of the user's hand model and the result object.

#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "korvel/fit/calibrate.hpp"
#include "sdk/calibration/hand_model/calibration_poses.hpp"
#include "sdk/calibration/hand_model/pose_collection.hpp"
#include "sdk/calibration/recording/run.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/user_registry.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::sdk {

/// The action's parameters after their checks.
struct CalibrateParams {
  bool skip_constraints = false;
  bool include_quality_metrics = false;
  RecordingSource source = RecordingSource::Sdk;
};

/// `recording_source` (0x410A) then `hand_profile` (0x4107, 0x4106; a valid one is logged as
/// deprecated) and the two flags (another type counts as false).
Result<CalibrateParams, SdkError> parse_calibrate_params(const ActionParams& parameters);

/// The rows of the pose table named in `required`, in table order; 0x4101 naming the missing
/// ones otherwise.
Result<std::vector<const CalibrationPoseSpec*>, SdkError> select_calibration_poses(
    const std::vector<std::string>& required);

/// The glove's hand side must be exactly "left" or "right" (0x4205).
Result<void, SdkError> check_calibrate_hand_side(std::string_view hand_side);

/// The user record as the result object's `sdk_user`.
base::json::Value sdk_user_json(const UserInfo& user);

/// The result object's members before the quality summary: `poses_collected`,
/// `frames_per_pose`, `handedness`, `calibrated_urdf`, `sdk_user`.
base::json::Value calibrate_result_json(const PoseFrames& frames, std::string_view handedness,
                                        std::string_view urdf_path, const UserInfo& user);

/// The fit of the collected poses, run on a blocking thread: lib/korvel's `calibrate` unless
/// a test put another in its place.
using CalibrateFit = std::function<Result<korvel::CalibrationResult, korvel::CalibrateError>(
    korvel::PoseFrames frames, bool is_left)>;
/// Puts `fit` in the place of lib/korvel's (tests); an empty one puts lib/korvel's back.
void set_calibrate_fit(CalibrateFit fit);

/// Runs the action (the executor's body).
asio::awaitable<Result<ActionOutcome, SdkError>> run_calibrate(ExecutorRun run);

}  // namespace ovix::sdk
