#pragma once

// The glove's EMF pose solver: per receive channel, the position (metres) and orientation of the
// fingertip receiver relative to the transmitter, with a confidence, from one raw frame, by the
// magnetic dipole model (the calibrated coupling matrix of a receiver at distance r has singular
// values in the ratio 2 : 1 : 1 and a size proportional to 1 / r^3). Per-channel history resolves
// the dipole's sign ambiguities from frame to frame. 32-bit arithmetic throughout.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/log/rate_limit.hpp"
#include "core/schema/types/emf_imu.hpp"

namespace ovix::sdk::algorithms {

inline constexpr std::string_view kEmfSolverTarget = "ovix_sdk::algorithms::emf_solver";

class EmfSolver {
 public:
  /// Warns about an empty calibration and about channels whose gain matrix is (near) zero.
  explicit EmfSolver(const core::EmfCalibrationData& calibration);

  /// Fills the spatial slots of the channels of `spatial` that pass the checks (each refusal
  /// warned); the number of slots this call filled.
  std::size_t apply_spatial_calibration(const core::EmfSpatialCalibrationData& spatial);

  /// Negates the channel's last position, when there is one.
  void flip_last_position(std::size_t channel);

  /// One pose per channel, in channel order, for one raw frame. A channel with too little data
  /// or with a non-finite measurement, coupling or decomposition gets the default pose
  /// (confidence 0) and keeps its history.
  core::EmfPoseArray solve(const core::EmfRawData& raw, std::string_view frame_id);

  std::size_t channels() const { return sgm_.size(); }
  /// Whether the channel's spatial slot is filled.
  bool spatial(std::size_t channel) const {
    return channel < spatial_.size() && spatial_[channel].has_value();
  }

 private:
  struct SpatialSlot {
    Eigen::Matrix3f rx;
    Eigen::Matrix3f tx_t;
    Eigen::Matrix3f fixed_phase;
  };
  // The solved pose of one channel before the sign rules, or none when it is not solved.
  struct Candidate {
    Eigen::Vector3f position;
    Eigen::Quaternionf orientation;
    float confidence;
  };
  std::optional<Candidate> solve_channel(std::size_t i, std::span<const float> data,
                                         const std::array<float, 6>& feedback);

  std::vector<Eigen::Matrix3f> fixed_phase_;
  std::vector<Eigen::Matrix3f> sgm_;
  std::vector<std::optional<Eigen::Vector3f>> last_position_;
  std::vector<std::optional<Eigen::Quaternionf>> last_orientation_;
  std::vector<std::optional<SpatialSlot>> spatial_;
  base::log::RateLimiter warnings_;
};

/// The 3x3 matrix of 9 values given row by row.
Eigen::Matrix3f matrix_from_rows(std::span<const float> values);

}  // namespace ovix::sdk::algorithms
