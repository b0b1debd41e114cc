#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "korvel/error.hpp"
#include "korvel/fk/urdf_fk.hpp"
#include "korvel/hand/hand_model.hpp"
#include "korvel/ik/box_qp.hpp"
#include "korvel/urdf/joint_limits.hpp"

namespace ovix::korvel {

/// Settings of the QP inverse kinematics. Costs weigh millimetres and radians.
struct QpIkConfig {
  double position_cost = 0.3;                   ///< ≥ 0, per millimetre
  double orientation_cost = 5.729577951308232;  ///< ≥ 0, per radian (0.1 per degree)
  double gain = 0.5;                            ///< in (0, 1]: error share removed per step
  double lm_damping = 0.0001;                   ///< ≥ 0, times the squared weighted error
  double global_damping = 0.000001;             ///< ≥ 0, added to every diagonal term
  double dt = 0.008333333333333333;             ///< > 0, seconds per iteration
  double v_max = 3.141592653589793;             ///< ≥ 0, joint speed limit, rad/s
  double config_limit_gain = 0.5;               ///< in [0, 1]: share of the way to a limit
  double rest_pose_weight = 1.0;                ///< ≥ 0
  double rest_pose_weight_thumb_scale = 0.01;   ///< ≥ 0
  double temporal_smooth_weight = 20.0;         ///< ≥ 0

  /// The first broken rule, checked in the order position_cost, orientation_cost, gain, dt,
  /// v_max, lm_damping, global_damping, rest_pose_weight, rest_pose_weight_thumb_scale,
  /// temporal_smooth_weight, config_limit_gain ("QpIkConfig: gain must be in (0, 1] (got 0)").
  /// NaN breaks every rule.
  Result<void, Error> validate() const;
};

inline constexpr std::array<double, 5> kRestThumb{0, 0.26, 0, 0.35, 0.17};
inline constexpr std::array<double, 4> kRestFinger{0.26, 0, 0.35, 0.17};

/// The thumb list followed by the finger list four times.
std::vector<double> expand_thumb_finger(std::span<const double> thumb,
                                        std::span<const double> finger);

/// n rest angles from nominal values and a finger's limit pairs: a nominal value (|v| ≥
/// 1e-12) is negated when the range's midpoint is negative and −v lies inside it, then
/// clamped; joints without a pair keep the nominal value (0 past the nominal list). A pair
/// with lower > upper or a NaN is a broken invariant.
std::vector<double> fill_rest_angles(std::span<const double> nominal,
                                     std::span<const LimitPair> limits, std::size_t n);

/// Solver of one finger's result: angles, position error (metres), orientation error (rad).
struct FingerSolveResult {
  std::array<double, kMaxFingerDof> angles{};
  std::size_t count = 0;
  double position_error = 0;
  double orientation_error = 0;
  std::size_t trials = 0;  ///< trial evaluations spent (retries included)

  std::span<const double> values() const { return {angles.data(), count}; }
};

/// Damped differential IK on either finger model: the URDF chain (metres) or the skeleton
/// hand model (millimetres). Targets and poses are in the transmitter frame; the target
/// rotation is a matrix. Keeps each finger's last angles as the start of its next solve.
class QpIkSolver {
 public:
  /// On the URDF chain model loaded from `path`.
  static Result<QpIkSolver, Error> from_urdf(const std::string& path, const JointLimitTable& limits,
                                             const QpIkConfig& config);
  /// On the skeleton model.
  static Result<QpIkSolver, Error> from_hand_model(const HandModel& model,
                                                   const JointLimitTable& limits,
                                                   const QpIkConfig& config);

  QpIkSolver(QpIkSolver&&) noexcept;
  QpIkSolver& operator=(QpIkSolver&&) noexcept;
  ~QpIkSolver();

  /// Movable joints of a finger.
  std::size_t finger_dof(std::size_t finger) const { return dof_[finger]; }
  std::span<const double> angles(std::size_t finger) const {
    return {angles_[finger].data(), dof_[finger]};
  }
  std::span<const double> previous_angles(std::size_t finger) const {
    return {previous_[finger].data(), dof_[finger]};
  }
  std::span<const double> rest_angles(std::size_t finger) const {
    return {rest_[finger].data(), dof_[finger]};
  }
  double model_units_per_metre() const { return urdf_ ? 1.0 : 1000.0; }
  const QpIkConfig& config() const { return config_; }
  /// The URDF chain model (null for the skeleton model).
  const UrdfFk* urdf_model() const { return urdf_.get(); }

  /// At most `budget` trial evaluations towards (t, rt), each joint moving at most
  /// `v_max · dt` per step (the skeleton model always uses the configured `v_max`).
  FingerSolveResult solve_finger(std::size_t finger, const Vec3& t, const Mat3& rt,
                                 std::size_t budget, double v_max);
  FingerSolveResult solve_finger(std::size_t finger, const Vec3& t, const Mat3& rt,
                                 std::size_t budget) {
    return solve_finger(finger, t, rt, budget, config_.v_max);
  }
  /// `solve_finger`, then up to two retries from the same start with budget 36 and twice and
  /// four times `v_max` while the position error is above `max_error` (metres); keeps the
  /// best and leaves the finger at its angles.
  FingerSolveResult solve_finger_with_retries(std::size_t finger, const Vec3& t, const Mat3& rt,
                                              std::size_t budget, double max_error);

  /// Sets a finger's angles and previous angles.
  void set_finger_angles(std::size_t finger, std::span<const double> angles);
  /// Puts a finger, or all five, at rest.
  void reset_finger(std::size_t finger);
  void reset_all();

 private:
  using Angles = std::array<double, kMaxFingerDof>;
  struct Evaluation;
  struct FingerTask;
  struct Programme;
  QpIkSolver() = default;
  Result<void, Error> init(const JointLimitTable& limits, const QpIkConfig& config);
  /// Moves the finger's model to `a` and evaluates its end frame against (t, rt).
  Evaluation evaluate(std::size_t finger, std::span<const double> a, const Vec3& t, const Mat3& rt);
  /// Moves the finger's model to `a` only.
  void move_model(std::size_t finger, std::span<const double> a);
  /// One solve's fixed inputs: the finger's start, limits, step bound and active terms.
  FingerTask task(std::size_t finger, const Vec3& t, const Mat3& rt, double v_max) const;
  /// Whether the iteration stops at `e`: a cost that is not finite, or the target reached.
  bool stops(const FingerTask& task, const Evaluation& e) const;
  /// The box-constrained programme of one iteration at q, whose evaluation `e` is the model's
  /// current state.
  Programme programme(const FingerTask& task, const Evaluation& e, const Angles& q) const;
  /// Tries the step sizes along `delta` from q (whose evaluation is `e`), counting trials in k;
  /// on acceptance moves q and e to the trial and returns true. Otherwise, after the last step
  /// size or once k reaches the budget, leaves q and e and puts the model back at q.
  bool backtrack(const FingerTask& task, const QpVector& delta, std::size_t budget, Angles& q,
                 Evaluation& e, std::size_t& k);

  std::unique_ptr<UrdfFk> urdf_;
  std::unique_ptr<HandModelFk> hand_;
  std::array<std::size_t, 5> dof_{};
  std::array<std::array<double, kMaxFingerDof>, 5> angles_{};
  std::array<std::array<double, kMaxFingerDof>, 5> previous_{};
  std::array<std::array<double, kMaxFingerDof>, 5> rest_{};
  JointLimitTable limits_;
  QpIkConfig config_;
  double metres_per_model_unit_ = 1;
};

}  // namespace ovix::korvel
