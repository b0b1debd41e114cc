#pragma once

// Pieces of the glove's IMU-mount calibration executor that the solvers rely on: its action
// parameters, the names and labels of its steps, its progress event, the rest detector run
// before each recording, the palm-down check and the stored form of a solved rotation.

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/codec/toml_library.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "sdk/algorithms/kf_calib/kf_calib.hpp"
#include "sdk/algorithms/thumb_pinch/thumb_pinch.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/storage/paths.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::sdk::glove {

/// The finger indices of the `fingers` parameter: pieces split at ",", trimmed, empty ones
/// skipped; a finger named twice is kept at its first place. An unknown (or differently
/// cased) name fails with "unknown finger '{}' (expected one of [\"thumb\", ...])".
Result<std::vector<std::size_t>, std::string> parse_fingers(std::string_view text);

/// The `step_timeout_s` parameter: finite, above 0 and at most 3600, else
/// "step_timeout_s must be in (0, 3600]".
Result<double, std::string> check_step_timeout(double seconds);

/// One step of the calibration: a finger (with its index), the palm, or the thumb pinch.
struct ImuMountStep {
  enum class Kind { Finger, Palm, ThumbPinch } kind = Kind::Finger;
  std::size_t finger = 0;  ///< for a finger step, 0 to 4
};

/// The finger's name, "palm" or "thumb_pinch".
std::string_view step_name(const ImuMountStep& step);

/// The parameter keys a step solves, for the collector: "imu_mount.palm.b_palm_planted",
/// "imu_mount.thumb.r_dh_imu (pinch)", else "imu_mount.<name>.{r_dh_imu,r_rx_imu}".
std::string imu_mount_step_label(std::string_view step_name);

/// The "calibrate_imu_mount" event with `step_index`, `step_total`, `step_name` and `state`.
FeedbackEvent progress_event(std::string_view state, std::uint32_t step_index,
                             std::uint32_t step_total, const ImuMountStep& step);

/// Whether the hand has been still: a 0.25 s window of gyro norms whose mean is below
/// 0.2 rad/s.
struct RestDetector {
  std::deque<std::pair<double, double>> window;  ///< (time s, gyro norm rad/s)
  bool at_rest = false;
  double rest_start = 0;
};

/// Takes one sample (time in s, norm of the raw gyro in rad/s); returns how long the hand has
/// been at rest (0 while moving and at the first sample of a rest). A sample with a time or
/// norm that is not finite is skipped; a time before the previous one starts the detector
/// afresh.
double rest_update(RestDetector& detector, double t, double gyro_norm);

/// The newest frame whose pose of `finger` has a confidence of at least 0.85, or nullptr.
const core::EmfPoseArray* find_clean_emf_frame(std::span<const core::EmfPoseArray> frames,
                                               std::size_t finger);

/// What the palm-down check compares against, per finger: B (transmitter frame into the
/// middle-finger chain's base), a (unit direction from the back of the hand toward the palm
/// side, in the chain's base) and the finger's `r_rx_imu` (EMF sensor <- IMU).
struct PalmDownReference {
  Eigen::Matrix3d b = Eigen::Matrix3d::Identity();
  Eigen::Vector3d a = Eigen::Vector3d::UnitZ();
  Eigen::Matrix3d r_rx = Eigen::Matrix3d::Identity();
};

/// Degrees between the palm-side direction and the measured gravity direction
/// v = B Q R_rx mean_accel (Q the finger's EMF orientation, quaternion (x, y, z, w), normalised):
/// acos(clamp(-(a . v), -1, 1)). NaN when the acceleration or the quaternion is zero or not
/// finite, so that a limit check on it fails.
double palm_down_angle(const PalmDownReference& reference, const Eigen::Vector3d& mean_accel,
                       const core::Quaternion<float>& emf_orientation);

/// The palm-down reference of a hand model, from its middle-finger chain: B = the chain's
/// wrist <- transmitter rotation; a = the first column of the middle fingertip's position
/// Jacobian at all-zero joint angles, times +1 for a right hand and -1 for a left one,
/// normalised. `r_rx` is the finger's `r_rx_imu`. Fails with the chain builder's text,
/// "hand model has no emf_tx_base_fixed joint", or when the fingertip does not move with the
/// first joint.
Result<PalmDownReference, std::string> palm_down_reference(std::string_view urdf_text,
                                                           HandSide side,
                                                           const Eigen::Matrix3d& r_rx);

/// The per-finger EMF streams of a recording: thumb to pinky.
using EmfStreams = std::array<std::vector<algorithms::EmfRotationSample>, 5>;

/// Feeds one `emf_poses` frame into the streams (created empty at the first call): pose k of
/// the first five feeds finger k with its quaternion (x, y, z, w), the frame's `timestamp_us`
/// in seconds and its confidence; a pose with a non-finite quaternion value or confidence is
/// left out.
void collect_emf_frame(std::optional<EmfStreams>& streams, const core::EmfPoseArray& frame);

/// The stored form of a rotation: nine floats, row 0 first.
toml::array rotation_to_param(const Eigen::Matrix3d& rotation);

/// The pinch windows of a thumb-pinch solve as the metadata's `windows` list: one object per
/// window with `start_s`, `n`, `init_mm` and `best_mm` (a figure that is not finite as null).
base::json::Value pinch_window_rows(std::span<const algorithms::PinchWindowReport> windows);

/// A copy of the hand-model text the glove's handlers use for `side`.
std::string hand_model_text(SdkParamStore& store, HandSide side);

/// Whether any value of `a`, then `b`, is infinite or NaN.
bool any_non_finite(std::span<const double> a, std::span<const double> b = {});

}  // namespace ovix::sdk::glove
