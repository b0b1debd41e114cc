#pragma once

// The diagnostics of a calibration pose: every quantity the pose's checks test, with its
// limits, its distance outside them and a hint, as flat values of a progress event and as one
// JSON array text ("diag_metrics_json").

#include <span>

#include "core/schema/types/emf_imu.hpp"
#include "sdk/calibration/hand_model/calibration_poses.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::sdk {

/// Adds the diagnostic values of `checks` on `frame` to `event` (`mirror` for a right hand).
/// Checks whose finger indices are out of range add nothing; without any metric the event gets
/// no "diag_metrics_json".
FeedbackEvent& add_pose_diagnostics(FeedbackEvent& event, std::span<const PoseCheck> checks,
                                    const core::EmfPoseArray& frame, bool mirror);

}  // namespace ovix::sdk
