#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "korvel/fit/pose.hpp"
#include "korvel/fit/weights.hpp"
#include "korvel/hand/hand_model.hpp"
#include "korvel/urdf/joint_limits.hpp"

namespace ovix::korvel {

/// One residual's sparse derivative: (column of the calibration vector, value) pairs, already
/// weighted; a column may repeat (entries add up).
using JacobianRow = std::vector<std::pair<std::size_t, double>>;

/// The output of one residual evaluation.
struct ResidualWorkspace {
  explicit ResidualWorkspace(bool want) : want_jacobian(want) {
    residuals.reserve(512);
    if (want) rows.reserve(512);
  }
  std::vector<double> residuals;
  std::vector<JacobianRow> rows;  ///< one per residual when `want_jacobian`
  bool want_jacobian = false;
};

/// Appends every weighted residual of the calibration cost for the calibration vector `x`
/// (61 model values, then 21 angles per pose): per pose the coil terms, theta_ref,
/// hyperextension and the pose-kind terms, then the global regularisers. Rows are the exact
/// derivatives. A short `x` or a template without four fingers is a broken invariant.
void evaluate_residuals(std::span<const double> x, const HandModel& tmpl,
                        const std::vector<CalibrationPose>& poses, const CostWeights& weights,
                        const JointLimitTable& limits, ResidualWorkspace& workspace);

/// The flexion joints of finger `f` (0 the thumb) whose hyperextension the fit penalises, as
/// indices within the finger's angles: thumb 1, 3, 4; fingers 0, 2, 3.
std::span<const std::size_t> flex_joints(std::size_t finger);

/// Flexion joints per hand (three per finger): the most hyperextension residuals of one pose.
inline constexpr std::size_t kFlexJointsPerHand = 15;

/// Σ over the flexion joints below their lower limit (thumb 1, 3, 4; fingers 0, 2, 3) of
/// (θ − lower)² / σ².
double hyperextension_cost(std::span<const double> theta, double sigma,
                           const JointLimitTable& limits);

}  // namespace ovix::korvel
