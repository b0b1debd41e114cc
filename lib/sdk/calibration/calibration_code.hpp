#pragma once

// The codes of the calibration actions' `ExecuteError`s, one list for every procedure: 0x41xx
// the checks and the collection, 0x42xx the hand-model fit and its publication, 0x43xx the
// IMU-mount steps. A code keeps its meaning in every action that raises it (0x4103 is a
// cancelled run of any of them).

#include <cstdint>

namespace ovix::sdk {

/// Unscoped on purpose: a code compares with `SdkError::code()` as it is.
enum CalibrationCode : std::uint32_t {
  kCalibrationSubscribeFailed = 0x4100,     ///< the `emf_poses` subscription failed
  kCalibrationPoseNotCollected = 0x4101,    ///< a pose not held in time, or not in the table
  kCalibrationStreamClosed = 0x4102,        ///< the EMF stream closed during a pose
  kCalibrationCancelled = 0x4103,           ///< the run was cancelled or aborted by the user
  kCalibrationUserUnavailable = 0x4104,     ///< the device's store names no current user
  kCalibrationUserUnknown = 0x4105,         ///< the current user is not in the registry
  kCalibrationHandProfileValue = 0x4106,    ///< `hand_profile` names no known profile
  kCalibrationHandProfileType = 0x4107,     ///< `hand_profile` is not a string
  kCalibrationDefaultUser = 0x4108,         ///< the default user cannot store a calibration
  kCalibrationRateForceFailed = 0x4109,     ///< `emf_poses` could not be forced to full rate
  kCalibrationRecordingSource = 0x410A,     ///< `recording_source` is not a known front end
  kCalibrationFitPanicked = 0x4202,         ///< the fit's worker ended without a result
  kCalibrationFitFailed = 0x4203,           ///< the fit ran and failed
  kCalibrationHandSideUnreadable = 0x4204,  ///< GET `hand_side` failed
  kCalibrationHandSideUnknown = 0x4205,     ///< `hand_side` is neither "left" nor "right"
  kCalibrationPublishFailed = 0x4207,       ///< the fitted hand model could not be published
  kCalibrationUserChanged = 0x4209,         ///< the SDK user changed during the run
  kImuMountTimedOut = 0x4301,               ///< a step not completed before its deadline
  kImuMountStreamClosed = 0x4302,           ///< a step's stream closed
  kImuMountCancelled = kCalibrationCancelled,
  kImuMountSolveFailed = 0x4304,      ///< a step's solver failed
  kImuMountBadParameter = 0x4305,     ///< a parameter failed its check
  kImuMountSubscribeFailed = 0x4306,  ///< a step's subscription failed
  kImuMountWriteFailed = 0x4307,      ///< the results could not be stored
  kImuMountUserChanged = 0x4308,      ///< the SDK user changed during the run
  kImuMountHandSide = 0x4309,         ///< the glove's hand side is unusable
};

}  // namespace ovix::sdk
