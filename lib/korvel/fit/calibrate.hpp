#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "korvel/evaluation/summary.hpp"
#include "korvel/fit/lm.hpp"
#include "korvel/fit/pose.hpp"
#include "korvel/fit/weights.hpp"
#include "korvel/urdf/joint_limits.hpp"

namespace ovix::korvel {

/// The SDK's names of the six poses a calibration needs, in table order.
std::vector<std::string> required_poses();

/// What a calibration hands out. For a left glove both texts are mirrored, `emf_base` has y,
/// roll and yaw negated and every coil offset its y.
struct CalibrationResult {
  std::string urdf_xml;        ///< wrist-base form
  std::string urdf_tx_rooted;  ///< tx-base form, as generated
  CalibrationSummary summary;
  std::vector<BoundHit> bound_hits;
  std::array<double, 6> emf_base{};  ///< the transmitter in the wrist frame: mm, rad
  std::array<std::array<double, 3>, 5> coil_offsets{};  ///< emf_rx_pos per finger, mm
};

struct CalibrateError {
  enum class Kind {
    MissingPose,
    PoseHasNoFrames,
    WrongFingerCount,
    Config,
    Io,
    UrdfReroot,
    UrdfMirror,
    UrdfGeneration
  };
  Kind kind = Kind::Config;
  std::string pose;                              ///< MissingPose, PoseHasNoFrames, WrongFingerCount
  std::size_t frame = 0, expected = 5, got = 0;  ///< WrongFingerCount
  std::string stage;                             ///< Config, Io
  std::string cause;  ///< the source's text, not part of `text()`; UrdfGeneration's message

  /// "missing required pose: {}", "pose '{}' has no frames", "pose '{}' frame {}: expected {}
  /// fingers, got {}", "config error during {}", "io error during {}", "urdf reroot failed",
  /// "urdf y-mirror failed", "urdf generation failed: {}".
  std::string text() const;
};

/// Recorded frames per SDK pose name.
using PoseFrames = std::map<std::string, std::vector<core::EmfPoseArray>>;

/// Seams of a calibration run: where its standard-error lines go and the report clock.
struct CalibrateOptions {
  LineSink lines = write_stderr_line;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

/// Everything the fit of a calibration needs: the starting model, the averaged poses, limits,
/// weights, and the start vector (IK-seeded, clamped) with its bounds.
struct CalibrationProblem {
  HandModel initial;
  std::vector<CalibrationPose> poses;
  JointLimitTable limits;
  CostWeights weights;
  std::vector<double> x0, lower, upper;

  /// The calibration cost over this problem; the problem must outlive the function.
  ResidualFunction residual_function() const;
};

/// The steps of `calibrate` before the fit: the quaternion check line, pose averaging (and
/// mirroring for a left glove), the starting model, IK seeding and the bounds.
Result<CalibrationProblem, CalibrateError> prepare_calibration(PoseFrames poses, bool is_left,
                                                               std::uint8_t profile,
                                                               const LineSink& lines);

/// Averages each required pose's frames, fits the 61 model values and every pose's angles,
/// writes the calibrated description, evaluates it and, with `KORVEL_REPORT_DIR` set, writes
/// a report. `profile` 1 starts from the second hand geometry, anything else from the first.
Result<CalibrationResult, CalibrateError> calibrate(PoseFrames poses, bool is_left,
                                                    std::uint8_t profile,
                                                    const CalibrateOptions& options = {});

/// The quaternion check line over every frame of every key (none when there are no poses).
std::optional<std::string> quaternion_check_line(const PoseFrames& poses);

/// The averaged observation of one finger over frames: mean position (m → mm) and the
/// principal eigenvector of Σ q·qᵀ as orientation.
FingerObservation average_observation(const std::vector<core::EmfPoseArray>& frames,
                                      std::size_t finger);

/// The 21 angles of pose k (61 + 21·k ..) for k in [first, last).
std::vector<std::array<double, 21>> split_pose_angles(std::span<const double> x, std::size_t first,
                                                      std::size_t last);

}  // namespace ovix::korvel
