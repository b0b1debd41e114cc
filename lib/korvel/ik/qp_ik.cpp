#include "korvel/ik/qp_ik.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/crash.hpp"
#include "base/text/float.hpp"
#include "korvel/ik/box_qp.hpp"

namespace ovix::korvel {

Result<void, Error> QpIkConfig::validate() const {
  struct Rule {
    const char* text;
    double value;
    bool ok;
  };
  const Rule rules[] = {
      {"position_cost must be >= 0", position_cost, position_cost >= 0},
      {"orientation_cost must be >= 0", orientation_cost, orientation_cost >= 0},
      {"gain must be in (0, 1]", gain, gain > 0 && gain <= 1},
      {"dt must be > 0", dt, dt > 0},
      {"v_max must be >= 0", v_max, v_max >= 0},
      {"lm_damping must be >= 0", lm_damping, lm_damping >= 0},
      {"global_damping must be >= 0", global_damping, global_damping >= 0},
      {"rest_pose_weight must be >= 0", rest_pose_weight, rest_pose_weight >= 0},
      {"rest_pose_weight_thumb_scale must be >= 0", rest_pose_weight_thumb_scale,
       rest_pose_weight_thumb_scale >= 0},
      {"temporal_smooth_weight must be >= 0", temporal_smooth_weight, temporal_smooth_weight >= 0},
      {"config_limit_gain must be in [0, 1]", config_limit_gain,
       config_limit_gain >= 0 && config_limit_gain <= 1},
  };
  for (const Rule& r : rules) {
    if (!r.ok) {
      return fail(Error{
          std::string("QpIkConfig: ") + r.text + " (got " + base::text::plain(r.value) + ")", ""});
    }
  }
  return {};
}

std::vector<double> expand_thumb_finger(std::span<const double> thumb,
                                        std::span<const double> finger) {
  std::vector<double> out(thumb.begin(), thumb.end());
  for (int i = 0; i < 4; ++i) out.insert(out.end(), finger.begin(), finger.end());
  return out;
}

std::vector<double> fill_rest_angles(std::span<const double> nominal,
                                     std::span<const LimitPair> limits, std::size_t n) {
  std::vector<double> out(n);
  for (std::size_t j = 0; j < n; ++j) {
    double v = j < nominal.size() ? nominal[j] : 0;
    if (j < limits.size()) {
      const auto [lo, hi] = limits[j];
      if (!(lo <= hi)) ovix::base::crash("rest pose: joint limit pair with lower above upper");
      if (std::abs(v) >= 1e-12 && (lo + hi) / 2 < 0 && -v >= lo && -v <= hi) v = -v;
      v = std::min(hi, std::max(lo, v));
    }
    out[j] = v;
  }
  return out;
}

namespace {

/// Below this rotation error (rad) and position error (m) the target is reached.
constexpr double kReachedAngle = 1e-6;
constexpr double kReachedDistance = 1e-8;
/// Beyond π less this (rad), the rotation error's vector comes from the inverse rotation.
constexpr double kHalfTurnMargin = 1e-6;
/// Below this angle (rad) the inverse Jacobian of the rotation log takes its series value 1/12.
constexpr double kSeriesAngle = 1e-8;
constexpr double kSeriesCoefficient = 1.0 / 12;
/// The backtracking's step sizes, tried in order, and its relative tolerance on the cost.
constexpr std::array<double, 4> kStepSizes{1.0, 0.5, 0.25, 0.125};
constexpr double kCostTolerance = 1e-12;
/// The joint of the index to pinky fingers without a rest term (their dip).
constexpr std::size_t kDipJoint = 3;
/// The step bounds of a joint beyond the finger's list of limit pairs.
constexpr LimitPair kNoLimit{-std::numbers::pi, std::numbers::pi};

/// The inverse Jacobian of the rotation log at the error vector r of angle θ:
/// I + [r]×/2 + c·[r]×², c = 1/θ² − (1 + cos θ) / (2θ sin θ).
Mat3 log_jacobian_inverse(const Vec3& r, double th) {
  const Mat3 kx = skew(r);
  const double c = th >= kSeriesAngle ? 1 / (th * th) - (1 + std::cos(th)) / (2 * th * std::sin(th))
                                      : kSeriesCoefficient;
  return Mat3::Identity() + kx / 2 + c * kx * kx;
}

/// u·v of two 6-vectors as (u0v0 + (u2v2 + u4v4)) + (u1v1 + (u3v3 + u5v5)).
template <class U, class V>
double dot6(const U& u, const V& v) {
  const double e0 = u(0) * v(0), e1 = u(1) * v(1), e2 = u(2) * v(2), e3 = u(3) * v(3),
               e4 = u(4) * v(4), e5 = u(5) * v(5);
  return (e0 + (e2 + e4)) + (e1 + (e3 + e5));
}

}  // namespace

struct QpIkSolver::Evaluation {
  double cost = 0;
  Vec3 d = Vec3::Zero();      ///< position difference, mm
  Vec3 omega = Vec3::Zero();  ///< rotation vector from the end frame to the target
  Vec3 r = Vec3::Zero();      ///< rotation error vector
  double theta = 0;           ///< rotation error angle
  Mat3 rc = Mat3::Identity();
  Vec3 p = Vec3::Zero();
};

struct QpIkSolver::FingerTask {
  std::size_t finger = 0;
  std::size_t n = 0;  ///< the finger's joints
  const Vec3& t;
  const Mat3& rt;
  Angles q0;  ///< the angles at the start of the solve
  Angles qp;  ///< the angles before the previous solve
  const std::vector<LimitPair>& limits;
  double step_max = 0;  ///< largest step of a joint, rad
  double w_rest = 0;
  bool rest_active = false;
  bool temporal_active = false;

  std::span<const double> values(const Angles& a) const { return {a.data(), n}; }
};

struct QpIkSolver::Programme {
  QpMatrix h{};
  QpVector c{}, low{}, high{};
};

QpIkSolver::QpIkSolver(QpIkSolver&&) noexcept = default;
QpIkSolver& QpIkSolver::operator=(QpIkSolver&&) noexcept = default;
QpIkSolver::~QpIkSolver() = default;

Result<QpIkSolver, Error> QpIkSolver::from_urdf(const std::string& path,
                                                const JointLimitTable& limits,
                                                const QpIkConfig& config) {
  if (auto ok = config.validate(); !ok) return fail(ok.error());
  auto fk = UrdfFk::from_urdf_file(path);
  if (!fk) return fail(fk.error());
  QpIkSolver s;
  s.urdf_ = std::make_unique<UrdfFk>(std::move(*fk));
  for (std::size_t f = 0; f < 5; ++f) s.dof_[f] = s.urdf_->finger_dof(f);
  s.metres_per_model_unit_ = 1;
  if (auto ok = s.init(limits, config); !ok) return fail(ok.error());
  return s;
}

Result<QpIkSolver, Error> QpIkSolver::from_hand_model(const HandModel& model,
                                                      const JointLimitTable& limits,
                                                      const QpIkConfig& config) {
  if (auto ok = config.validate(); !ok) return fail(ok.error());
  if (model.fingers.size() < 4) return fail(Error{"hand model needs four fingers", ""});
  QpIkSolver s;
  s.hand_ = std::make_unique<HandModelFk>(model);
  s.dof_ = {5, 4, 4, 4, 4};
  s.metres_per_model_unit_ = 0.001;
  if (auto ok = s.init(limits, config); !ok) return fail(ok.error());
  return s;
}

Result<void, Error> QpIkSolver::init(const JointLimitTable& limits, const QpIkConfig& config) {
  limits_ = limits;
  limits_.resize(std::max<std::size_t>(limits_.size(), 5));
  config_ = config;
  for (std::size_t f = 0; f < 5; ++f) {
    const std::vector<double> rest = f == 0 ? fill_rest_angles(kRestThumb, limits_[f], dof_[f])
                                            : fill_rest_angles(kRestFinger, limits_[f], dof_[f]);
    std::copy(rest.begin(), rest.end(), rest_[f].begin());
  }
  reset_all();
  return {};
}

void QpIkSolver::set_finger_angles(std::size_t finger, std::span<const double> angles) {
  auto& a = angles_[finger];
  a.fill(0);
  std::copy_n(angles.begin(), std::min(angles.size(), dof_[finger]), a.begin());
  previous_[finger] = a;
}

void QpIkSolver::reset_finger(std::size_t finger) {
  set_finger_angles(finger, {rest_[finger].data(), dof_[finger]});
}

void QpIkSolver::reset_all() {
  for (std::size_t f = 0; f < 5; ++f) reset_finger(f);
}

QpIkSolver::Evaluation QpIkSolver::evaluate(std::size_t finger, std::span<const double> a,
                                            const Vec3& t, const Mat3& rt) {
  Evaluation e;
  move_model(finger, a);
  if (urdf_) {
    const RigidTransform& end = urdf_->fingers[finger].end_pose;
    const Eigen::Quaterniond& q = end.rotation;
    e.rc = quaternion_matrix(q.w(), q.x(), q.y(), q.z());
    e.p = end.translation;
  } else {
    const Frame& coil = hand_->end_pose(finger);
    e.rc = coil.rotation;
    e.p = coil.position;
  }
  const double s_mm = metres_per_model_unit_ * 1000;
  e.d = s_mm * (t - e.p);
  const Mat3 err = e.rc.transpose() * rt;
  e.omega = rotation_log(err);
  e.cost = (config_.position_cost * e.d).squaredNorm() +
           (config_.orientation_cost * e.omega).squaredNorm();
  const double w = e.omega.norm();
  if (e.omega.isZero(0)) {
    e.r = Vec3::Zero();
    e.theta = 0;
  } else if (w > std::numbers::pi - kHalfTurnMargin) {
    e.r = rotation_log(err.transpose());
    e.theta = e.r.norm();
  } else {
    e.r = -e.omega;
    e.theta = w;
  }
  return e;
}

void QpIkSolver::move_model(std::size_t finger, std::span<const double> a) {
  if (urdf_) {
    urdf_->fingers[finger].update(a);
  } else {
    hand_->set_angles(finger, a);
  }
}

QpIkSolver::FingerTask QpIkSolver::task(std::size_t finger, const Vec3& t, const Mat3& rt,
                                        double v_max) const {
  const std::size_t n = dof_[finger];
  const double w_rest =
      config_.rest_pose_weight * (finger == 0 ? config_.rest_pose_weight_thumb_scale : 1.0);
  return FingerTask{finger,
                    n,
                    t,
                    rt,
                    angles_[finger],
                    previous_[finger],
                    limits_[finger],
                    v_max * config_.dt,
                    w_rest,
                    config_.rest_pose_weight > 0 && w_rest > 0,
                    n > 0 && config_.temporal_smooth_weight > 0};
}

bool QpIkSolver::stops(const FingerTask& task, const Evaluation& e) const {
  return !std::isfinite(e.cost) ||
         (e.theta < kReachedAngle &&
          metres_per_model_unit_ * (task.t - e.p).norm() < kReachedDistance);
}

QpIkSolver::Programme QpIkSolver::programme(const FingerTask& task, const Evaluation& e,
                                            const Angles& q) const {
  const std::size_t n = task.n;
  const double s_mm = metres_per_model_unit_ * 1000;
  const double pc = config_.position_cost, oc = config_.orientation_cost;
  // The weighted rows A of the linearised error (six by n) and the weighted errors b.
  const Jacobian6x5 jac = urdf_ ? urdf_->jacobian(task.finger) : hand_->root_jacobian(task.finger);
  const Mat3 jinv = log_jacobian_inverse(e.r, e.theta);
  Eigen::Matrix<double, 6, 5> a = Eigen::Matrix<double, 6, 5>::Zero();
  for (std::size_t j = 0; j < n; ++j) {
    a.block<3, 1>(0, j) = -s_mm * pc * jac.block<3, 1>(0, j);
    const Vec3 u = e.rc.transpose() * jac.block<3, 1>(3, j);
    a.block<3, 1>(3, j) = -oc * (jinv * u);
  }
  Eigen::Matrix<double, 6, 1> b;
  b.head<3>() = -config_.gain * pc * e.d;
  b.tail<3>() = -config_.gain * oc * e.omega;
  // H = AᵀA + μI and c = −Aᵀb over the finger's n joints only, each sum of six products in the
  // grouping of the vectorised dot product this replaces (pairs of rows, then across them).
  const double mu = config_.lm_damping * b.squaredNorm() + config_.global_damping;
  // Products commute exactly, so H's lower half is its upper half mirrored. Off the diagonal
  // the identity's +0 is still added, which turns a −0 into +0 as the matrix sum did.
  Programme p;
  for (std::size_t j = 0; j < n; ++j) {
    const auto cj = a.col(static_cast<Eigen::Index>(j));
    for (std::size_t i = 0; i < j; ++i) {
      const double hij = dot6(a.col(static_cast<Eigen::Index>(i)), cj) + 0.0;
      p.h[i + kMaxQpVars * j] = hij;
      p.h[j + kMaxQpVars * i] = hij;
    }
    p.h[j + kMaxQpVars * j] = dot6(cj, cj) + mu * 1.0;
    p.c[j] = -dot6(cj, b);
  }
  if (task.rest_active) {
    const Angles& rest = rest_[task.finger];
    for (std::size_t j = 0; j < n; ++j) {
      if (task.finger != 0 && j == kDipJoint) continue;
      p.h[j + kMaxQpVars * j] += task.w_rest;
      p.c[j] += task.w_rest * (q[j] - rest[j]);
    }
  }
  if (task.temporal_active) {
    const double tw = config_.temporal_smooth_weight;
    for (std::size_t j = 0; j < n; ++j) {
      p.h[j + kMaxQpVars * j] += tw;
      p.c[j] += tw * (q[j] - 2 * task.q0[j] + task.qp[j]);
    }
  }
  // Each joint moves at most a share of its way to a limit, and at most the step bound.
  for (std::size_t j = 0; j < n; ++j) {
    const LimitPair lim = j < task.limits.size() ? task.limits[j] : kNoLimit;
    p.low[j] = std::max(config_.config_limit_gain * (lim.first - q[j]), -task.step_max);
    p.high[j] = std::min(config_.config_limit_gain * (lim.second - q[j]), task.step_max);
  }
  return p;
}

bool QpIkSolver::backtrack(const FingerTask& task, const QpVector& delta, std::size_t budget,
                           Angles& q, Evaluation& e, std::size_t& k) {
  const double c0 = e.cost;
  const double tau = kCostTolerance * std::max(std::abs(c0), 1.0);
  for (double alpha : kStepSizes) {
    Angles trial = q;
    for (std::size_t j = 0; j < task.n; ++j) trial[j] += alpha * delta[j];
    ++k;
    Evaluation te = evaluate(task.finger, task.values(trial), task.t, task.rt);
    if (std::isfinite(te.cost) && te.cost <= c0 + tau) {
      q = trial;
      e = te;
      return true;
    }
    if (alpha == kStepSizes.back() || k >= budget) break;
  }
  // The evaluation at q is still `e`; only the model's caches have to describe q again.
  move_model(task.finger, task.values(q));
  return false;
}

FingerSolveResult QpIkSolver::solve_finger(std::size_t finger, const Vec3& t, const Mat3& rt,
                                           std::size_t budget, double v_max) {
  const FingerTask job = task(finger, t, rt, urdf_ ? v_max : config_.v_max);
  Angles q = job.q0;
  std::size_t k = 0;
  Evaluation e = evaluate(finger, job.values(q), t, rt);
  while (budget > 0 && !stops(job, e)) {
    const Programme p = programme(job, e, q);
    QpVector delta{};
    solve_box_qp(job.n, p.h, p.c, p.low, p.high, delta);
    if (!backtrack(job, delta, budget, q, e, k) || k >= budget) break;
  }
  previous_[finger] = job.q0;
  angles_[finger] = q;
  FingerSolveResult out;
  out.angles = q;
  out.count = job.n;
  out.position_error = metres_per_model_unit_ * (t - e.p).norm();
  out.orientation_error = e.theta;
  out.trials = k;
  return out;
}

FingerSolveResult QpIkSolver::solve_finger_with_retries(std::size_t finger, const Vec3& t,
                                                        const Mat3& rt, std::size_t budget,
                                                        double max_error) {
  const std::array<double, kMaxFingerDof> q0 = angles_[finger];
  const std::span<const double> start(q0.data(), dof_[finger]);
  FingerSolveResult best = solve_finger(finger, t, rt, budget, config_.v_max);
  std::size_t trials = best.trials;
  for (double scale : {2.0, 4.0}) {
    if (best.position_error <= max_error) break;
    set_finger_angles(finger, start);
    FingerSolveResult r = solve_finger(finger, t, rt, 36, scale * config_.v_max);
    trials += r.trials;
    if (r.position_error < best.position_error) best = r;
  }
  set_finger_angles(finger, best.values());
  best.trials = trials;
  return best;
}

}  // namespace ovix::korvel
