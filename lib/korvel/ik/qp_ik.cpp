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

struct QpIkSolver::Evaluation {
  double cost = 0;
  Vec3 d = Vec3::Zero();      ///< position difference, mm
  Vec3 omega = Vec3::Zero();  ///< rotation vector from the end frame to the target
  Vec3 r = Vec3::Zero();      ///< rotation error vector
  double theta = 0;           ///< rotation error angle
  Mat3 rc = Mat3::Identity();
  Vec3 p = Vec3::Zero();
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
  if (urdf_) {
    UrdfFingerChain& chain = urdf_->fingers[finger];
    chain.update(a);
    const Eigen::Quaterniond& q = chain.end_pose.rotation;
    e.rc = quaternion_matrix(q.w(), q.x(), q.y(), q.z());
    e.p = chain.end_pose.translation;
  } else {
    hand_->set_angles(finger, a);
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
  } else if (w > std::numbers::pi - 1e-6) {
    e.r = rotation_log(err.transpose());
    e.theta = e.r.norm();
  } else {
    e.r = -e.omega;
    e.theta = w;
  }
  return e;
}

FingerSolveResult QpIkSolver::solve_finger(std::size_t finger, const Vec3& t, const Mat3& rt,
                                           std::size_t budget, double v_max) {
  if (!urdf_) v_max = config_.v_max;
  const std::size_t n = dof_[finger];
  std::array<double, kMaxFingerDof> q = angles_[finger];
  const std::array<double, kMaxFingerDof> q0 = q;
  const std::array<double, kMaxFingerDof> qp = previous_[finger];
  const std::vector<LimitPair>& limits = limits_[finger];
  const double step_max = v_max * config_.dt;
  const double w_rest =
      config_.rest_pose_weight * (finger == 0 ? config_.rest_pose_weight_thumb_scale : 1.0);
  const bool rest_active = config_.rest_pose_weight > 0 && w_rest > 0;
  const bool temporal_active = n > 0 && config_.temporal_smooth_weight > 0;
  const double s_mm = metres_per_model_unit_ * 1000;
  const double pc = config_.position_cost, oc = config_.orientation_cost;
  std::size_t k = 0;
  auto span_of = [n](const std::array<double, kMaxFingerDof>& a) {
    return std::span<const double>(a.data(), n);
  };

  Evaluation e = evaluate(finger, span_of(q), t, rt);
  while (budget > 0) {
    if (!std::isfinite(e.cost) ||
        (e.theta < 1e-6 && metres_per_model_unit_ * (t - e.p).norm() < 1e-8)) {
      break;
    }
    const Jacobian6x5 jac = urdf_ ? urdf_->jacobian(finger) : hand_->root_jacobian(finger);
    const Mat3 kx = skew(e.r);
    const double th = e.theta;
    const double c =
        th >= 1e-8 ? 1 / (th * th) - (1 + std::cos(th)) / (2 * th * std::sin(th)) : 1.0 / 12;
    const Mat3 jinv = Mat3::Identity() + kx / 2 + c * kx * kx;
    Eigen::Matrix<double, 6, 5> a = Eigen::Matrix<double, 6, 5>::Zero();
    for (std::size_t j = 0; j < n; ++j) {
      a.block<3, 1>(0, j) = -s_mm * pc * jac.block<3, 1>(0, j);
      const Vec3 u = e.rc.transpose() * jac.block<3, 1>(3, j);
      a.block<3, 1>(3, j) = -oc * (jinv * u);
    }
    Eigen::Matrix<double, 6, 1> b;
    b.head<3>() = -config_.gain * pc * e.d;
    b.tail<3>() = -config_.gain * oc * e.omega;
    const double mu = config_.lm_damping * b.squaredNorm() + config_.global_damping;
    const Eigen::Matrix<double, 5, 5> hm =
        a.transpose() * a + mu * Eigen::Matrix<double, 5, 5>::Identity();
    const Eigen::Matrix<double, 5, 1> cv = -(a.transpose() * b);
    QpMatrix h{};
    QpVector cq{}, low{}, high{}, delta{};
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) h[i + kMaxQpVars * j] = hm(i, j);
      cq[i] = cv(i);
    }
    if (rest_active) {
      for (std::size_t j = 0; j < n; ++j) {
        if (finger != 0 && j == 3) continue;
        h[j + kMaxQpVars * j] += w_rest;
        cq[j] += w_rest * (q[j] - rest_[finger][j]);
      }
    }
    if (temporal_active) {
      const double tw = config_.temporal_smooth_weight;
      for (std::size_t j = 0; j < n; ++j) {
        h[j + kMaxQpVars * j] += tw;
        cq[j] += tw * (q[j] - 2 * q0[j] + qp[j]);
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      const LimitPair lim =
          j < limits.size() ? limits[j] : LimitPair{-std::numbers::pi, std::numbers::pi};
      low[j] = std::max(config_.config_limit_gain * (lim.first - q[j]), -step_max);
      high[j] = std::min(config_.config_limit_gain * (lim.second - q[j]), step_max);
    }
    solve_box_qp(n, h, cq, low, high, delta);

    const double c0 = e.cost;
    const double tau = 1e-12 * std::max(std::abs(c0), 1.0);
    bool accepted = false;
    bool stop = false;
    for (double alpha : {1.0, 0.5, 0.25, 0.125}) {
      std::array<double, kMaxFingerDof> trial = q;
      for (std::size_t j = 0; j < n; ++j) trial[j] += alpha * delta[j];
      ++k;
      Evaluation te = evaluate(finger, span_of(trial), t, rt);
      if (std::isfinite(te.cost) && te.cost <= c0 + tau) {
        q = trial;
        e = te;
        accepted = true;
        break;
      }
      if (alpha == 0.125 || k >= budget) {
        e = evaluate(finger, span_of(q), t, rt);
        stop = true;
        break;
      }
    }
    if (stop || !accepted || k >= budget) break;
  }
  previous_[finger] = q0;
  angles_[finger] = q;
  FingerSolveResult out;
  out.angles = q;
  out.count = n;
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
