#include "sdk/algorithms/joint_kf/joint_kf.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>

#include "korvel/fit/cholesky.hpp"

namespace ovix::sdk::algorithms {
namespace {

constexpr double kGravity = 9.80665;
constexpr double kEmfConfidenceMin = 0.85;
constexpr double kStillGyroLimit = 1.5;
constexpr double kYawBlend = 0.005;

bool finite(const Vec3& v) { return v.allFinite(); }

// Every element finite: m − m is 0 for a finite element and not a number otherwise; summed in
// packets, unlike `allFinite`.
template <class M>
bool all_finite(const M& m) {
  return (m.array() - m.array()).sum() == 0;
}

Eigen::Quaterniond normalized(const Eigen::Quaterniond& q) {
  const double n = std::max(q.norm(), 1e-12);
  return Eigen::Quaterniond(q.w() / n, q.x() / n, q.y() / n, q.z() / n);
}

// The state and covariance of an N-value filter seen as matrices of that size known at compile
// time (their storage holds exactly N and N × N values, column by column), so that copies and
// sums over them are unrolled instead of running the dynamic-size loops.
template <int N>
Eigen::Map<Eigen::Matrix<double, N, 1>> fixed(KfVector& v) {
  return Eigen::Map<Eigen::Matrix<double, N, 1>>(v.data());
}
template <int N>
Eigen::Map<Eigen::Matrix<double, N, N>> fixed(KfMatrix& m) {
  return Eigen::Map<Eigen::Matrix<double, N, N>>(m.data());
}
template <int N>
Eigen::Map<const Eigen::Matrix<double, N, N>> fixed(const KfMatrix& m) {
  return Eigen::Map<const Eigen::Matrix<double, N, N>>(m.data());
}

// (M + Mᵀ)/2 evaluated from M into a new matrix: assigned in place, the sum would read elements
// of the transpose that it has already overwritten.
template <class M>
M symmetrized(const M& m) {
  return (m + m.transpose()) * 0.5;
}

// The inverse of a small square matrix, or none when it has none or it is not finite.
template <class M>
std::optional<M> checked_inverse(const M& m) {
  Eigen::FullPivLU<M> lu(m);
  if (!lu.isInvertible()) return std::nullopt;
  M inv = lu.inverse();
  if (!inv.allFinite()) return std::nullopt;
  return inv;
}

}  // namespace

Mat3 row_major_matrix(std::span<const double, 9> m) {
  Mat3 r;
  r << m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8];
  return r;
}

std::array<double, 9> row_major_values(const Mat3& m) {
  std::array<double, 9> out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[static_cast<std::size_t>(3 * r + c)] = m(r, c);
  }
  return out;
}

Mat3 dh_mount_of(const Mat3& stored, bool is_right) {
  Mat3 k;
  k << 0, 0, -1, 0, -1, 0, -1, 0, 0;
  const Mat3 s = is_right ? Mat3(Vec3(-1, 1, -1).asDiagonal()) : Mat3::Identity();
  return s * k * stored;
}

Mat3 xyzw_rotation(const std::array<double, 4>& q) {
  return normalized(Eigen::Quaterniond(q[3], q[0], q[1], q[2])).toRotationMatrix();
}

Mat3 rotation_exp(const Vec3& v) {
  const double angle = v.norm();
  if (angle == 0) return Mat3::Identity();
  return axis_rotation(v / angle, angle);
}

// --- AttitudeFilter ---

void AttitudeFilter::initialize(const Vec3& a) {
  const double norm = a.norm();
  if (!(norm > 1e-6)) return;
  const Vec3 u = a / (norm + 1e-12);
  const Vec3 z = Vec3(0, 0, 1) / (1 + 1e-12);
  const double c = u.dot(z);
  if (c > 0.999999) {
    q = Eigen::Quaterniond::Identity();
  } else if (c < -0.999999) {
    Vec3 axis = Vec3::UnitX().cross(u);
    if (axis.norm() < 1e-6) axis = Vec3::UnitY().cross(u);
    axis /= axis.norm();
    q = Eigen::Quaterniond(0, axis.x(), axis.y(), axis.z());
  } else {
    const double s = std::sqrt(2 * (1 + c));
    const Vec3 v = u.cross(z) / s;
    q = Eigen::Quaterniond(s / 2, v.x(), v.y(), v.z());
  }
}

Mat3 AttitudeFilter::rotation() const { return normalized(q).toRotationMatrix(); }

void AttitudeFilter::update(const Vec3& omega, const Vec3& a, double dt) {
  Vec3 wc = omega - bias;
  const double an = a.norm();
  if (an > 1e-6) {
    const Vec3 v = rotation().transpose() * Vec3::UnitZ();
    const Vec3 e = (a / an).cross(v);
    const bool still = (omega - bias).norm() <= 0.05 && std::abs(an - kGravity) <= 0.15;
    still_time = still ? still_time + dt : 0;
    const double s = still_time >= 0.3 ? 1.0 : 0.0;
    bias -= s * 0.08 * dt * e;
    wc += s * 2.5 * e;
  }
  const Vec3 p = prev_gyro.value_or(omega);
  const Vec3 we = wc + (p - omega) / 2;
  const double phi = we.norm();
  Eigen::Quaterniond dq;
  if (dt * phi > 1e-12) {
    const Vec3 axis = we / phi * std::sin(dt * phi / 2);
    dq = Eigen::Quaterniond(std::cos(dt * phi / 2), axis.x(), axis.y(), axis.z());
  } else {
    dq = Eigen::Quaterniond(1, we.x() * dt / 2, we.y() * dt / 2, we.z() * dt / 2);
  }
  q = q * dq;
  q.coeffs() /= q.norm();
  prev_gyro = omega;
}

// --- JointKf ---

JointKf::JointKf(double dt, bool is_thumb) : dt_(dt), is_thumb_(is_thumb) {
  if (is_thumb) {
    const double s = 50.7 + 41.6 + 44.1;
    c_.setZero(5, 3);
    c_(0, 0) = 1;
    c_(1, 2) = 50.7 / s;
    c_(2, 1) = 1;
    c_(3, 2) = 41.6 / s;
    c_(4, 2) = 44.1 / s;
    p_.setZero(3, 5);
    p_(0, 0) = 1;
    p_(1, 2) = 1;
    p_(2, 1) = p_(2, 3) = p_(2, 4) = 1;
  } else {
    const double s = 1.0 + 2.1 + 1.5;
    c_.setZero(4, 2);
    c_(0, 1) = 1.0 / s;
    c_(1, 0) = 1;
    c_(2, 1) = 2.1 / s;
    c_(3, 1) = 1.5 / s;
    p_.setZero(2, 4);
    p_(0, 1) = 1;
    p_(1, 0) = p_(1, 2) = p_(1, 3) = 1;
  }
  for (Eigen::Index r = 0; r < c_.rows(); ++r) {
    for (Eigen::Index c = 0; c < c_.cols(); ++c) {
      if (c_(r, c) != 0) {
        coupling_terms_[coupling_term_count_++] = {static_cast<std::size_t>(r), static_cast<int>(c),
                                                   c_(r, c)};
      }
    }
  }
  n_ = static_cast<int>(c_.cols());
  dim_ = 2 * n_;
  q_ = KfMatrix::Zero(dim_, dim_);
  for (int i = 0; i < n_; ++i) {
    q_(i, i) = 60 * dt * dt * dt / 3;
    q_(i, n_ + i) = q_(n_ + i, i) = 60 * dt * dt / 2;
    q_(n_ + i, n_ + i) = 60 * dt;
  }
  const int points = 2 * dim_ + 1;
  for (int i = 0; i < points; ++i) wm_[i] = wc_[i] = 1.0 / (2 * dim_);
  wm_[0] = 0;
  wc_[0] = 2;
  x_ = KfVector::Zero(dim_);
  sigma_ = KfMatrix::Zero(dim_, dim_);
  for (int i = 0; i < n_; ++i) {
    sigma_(i, i) = 0.25;
    sigma_(n_ + i, n_ + i) = 1.0;
  }
}

void JointKf::refresh_mount() {
  if (!chain_ || !r_rx_imu_) {
    mount_.reset();
    return;
  }
  mount_ = r_dh_imu_ ? *r_dh_imu_ : Mat3(chain_->coil_rotation * *r_rx_imu_);
}

void JointKf::set_chain(FingerChain chain) {
  two_axis_.reset();
  if (!is_thumb_ && chain.movable_count == 4) {
    const std::array<double, 4> zero{};
    two_axis_ = TwoAxis{distal_rotation(chain, zero), axis_direction(chain, 0, zero),
                        axis_direction(chain, 1, zero)};
  }
  chain_ = std::move(chain);
  wrist_alignment_.reset();
  refresh_mount();
}

void JointKf::set_r_rx_imu(std::span<const double, 9> m) {
  r_rx_imu_ = row_major_matrix(m);
  wrist_alignment_.reset();
  refresh_mount();
}

void JointKf::set_r_dh_imu(std::span<const double, 9> m) {
  r_dh_imu_ = row_major_matrix(m);
  wrist_alignment_.reset();
  refresh_mount();
}

void JointKf::set_b_palm_planted(std::span<const double, 9> m) {
  b_palm_planted_ = row_major_matrix(m);
}

Mat3 JointKf::relative_orientation() const {
  if (yaw_aligned_ && palm_attitude_ready_) {
    return palm_attitude_.rotation().transpose() * yaw_alignment_ * finger_attitude_.rotation();
  }
  return finger_attitude_.rotation();
}

void JointKf::step_palm_imu(const Vec3& accel, const Vec3& gyro) {
  if (!finite(accel) || !finite(gyro)) return;
  if (!palm_attitude_ready_) {
    palm_attitude_.initialize(accel);
    palm_attitude_ready_ = true;
  }
  palm_gyro_ = gyro;
  palm_attitude_.update(gyro, accel, dt_);
}

template <int N>
std::pair<Mat3, Vec3> JointKf::predict_distal(const Eigen::Matrix<double, N, 1>& chi,
                                              const Mat3& base) const {
  if (two_axis_) {
    const double abd = chi(0), flex = chi(1), abd_rate = chi(2), flex_rate = chi(3);
    const Mat3 flex_rot = axis_rotation(two_axis_->a_flex, flex);
    const Mat3 r = base * axis_rotation(two_axis_->a_abd, abd) * flex_rot;
    const Vec3 w =
        abd_rate * (flex_rot.transpose() * two_axis_->a_abd) + flex_rate * two_axis_->a_flex;
    return {r, w};
  }
  // q = C·θ and q̇ = C·θ̇ over the non-zero weights of C (this runs for every sigma point of
  // every step).
  constexpr int n = N / 2;
  std::array<double, 5> q{}, qd{};
  for (std::size_t t = 0; t < coupling_term_count_; ++t) {
    const CouplingTerm& term = coupling_terms_[t];
    q[term.joint] += term.weight * chi(term.parameter);
    qd[term.joint] += term.weight * chi(n + term.parameter);
  }
  const auto used = static_cast<std::size_t>(c_.rows());
  return distal_kinematics(*chain_, std::span<const double>(q.data(), used),
                           std::span<const double>(qd.data(), used), base);
}

template <int N>
void JointKf::predict(Eigen::Matrix<double, N, 1>& x, Eigen::Matrix<double, N, N>& sigma) const {
  // x ← F x and Σ ← F Σ Fᵀ + Q for F = [[I, dt I], [0, I]], block by block: with Σ = [[A, B],
  // [D, C]], A ← A + dt·(B + D) + dt²·C, B ← B + dt·C, D ← (B + dt·C)ᵀ.
  constexpr int n = N / 2;
  const double dt2 = dt_ * dt_;
  x.template head<n>() += dt_ * x.template tail<n>();
  auto a = sigma.template topLeftCorner<n, n>();
  auto b = sigma.template topRightCorner<n, n>();
  auto d = sigma.template bottomLeftCorner<n, n>();
  const auto c = sigma.template bottomRightCorner<n, n>();
  a += dt_ * (b + d) + dt2 * c;
  b += dt_ * c;
  d = b.transpose();
  sigma += fixed<N>(q_);
  sigma = symmetrized(sigma);
}

void JointKf::step_finger_imu(const Vec3& accel, const Vec3& gyro) {
  if (!finite(accel) || !finite(gyro)) return;
  ++sample_count_;
  if (!finger_attitude_ready_) {
    finger_attitude_.initialize(accel);
    finger_attitude_ready_ = true;
  }
  finger_gyro_norm_ = gyro.norm();
  finger_attitude_.update(gyro, accel, dt_);
  const Mat3 rf = relative_orientation();

  if (blend_active_) {
    const double angle =
        std::acos(std::clamp(((rf * blend_reference_.transpose()).trace() - 1) / 2, -1.0, 1.0));
    if (angle >= blend_threshold_) {
      blend_accumulated_ += angle;
      blend_reference_ = rf;
      blend_progress_ = std::min(blend_accumulated_ / blend_target_, 1.0);
      if (blend_progress_ >= 1) blend_active_ = false;
    }
  }

  if (!mount_ || !anchored_ || !(trusted || wrist_alignment_)) return;
  if (dim_ == 6) {
    predict_and_update<6>(rf, gyro);
  } else {
    predict_and_update<4>(rf, gyro);
  }
}

template <int N>
void JointKf::predict_and_update(const Mat3& rf, const Vec3& gyro) {
  Eigen::Matrix<double, N, 1> x = fixed<N>(x_);
  Eigen::Matrix<double, N, N> sigma = fixed<N>(sigma_);
  predict<N>(x, sigma);
  // The predicted state stays unless an update replaces it.
  if (!trusted && chain_ && wrist_alignment_) {
    const Mat3 rm = *wrist_alignment_ * rf * mount_->transpose();
    const Vec3 wr =
        yaw_aligned_ && palm_attitude_ready_ ? Vec3(gyro - rf.transpose() * palm_gyro_) : gyro;
    const Vec3 wm = *mount_ * wr;
    unscented_update<N>(x, sigma, rm, wm);
  }
  fixed<N>(x_) = x;
  fixed<N>(sigma_) = sigma;
}

template <int N>
void JointKf::unscented_update(Eigen::Matrix<double, N, 1>& state,
                               Eigen::Matrix<double, N, N>& covariance, const Mat3& rm,
                               const Vec3& wm) const {
  // The state and covariance in matrices of their size known at compile time, so that the
  // sigma-point sums and products below are unrolled.
  using Vector = Eigen::Matrix<double, N, 1>;
  using Matrix = Eigen::Matrix<double, N, N>;
  using Meas = Eigen::Matrix<double, 6, 1>;
  constexpr int points = 2 * N + 1;
  const Vector x0 = state;
  const Matrix& sigma0 = covariance;
  // (Σ + Σᵀ)/2 is Σ itself here, to the last bit: the prediction has just symmetrized it.
  const Matrix s0 = sigma0 + 1e-9 * Matrix::Identity();
  Eigen::SelfAdjointEigenSolver<Matrix> eig(static_cast<double>(N) * s0);
  std::array<Vector, points> chi;
  chi[0] = x0;
  for (int i = 0; i < N; ++i) {
    const Vector s = eig.eigenvectors().col(i) * std::sqrt(std::max(eig.eigenvalues()(i), 1e-12));
    chi[1 + i] = x0 + s;
    chi[1 + N + i] = x0 - s;
  }
  // The chain at every sigma point first, then the logs of the 13 rotation errors together:
  // their arc cosines do not wait on one another there. Each error Rmᵀ·Rp comes out of the
  // chain's walk started from Rmᵀ (with the two-axis model, from Rmᵀ·R0). h_i = (logs_i,
  // rates_i); the sums below work on the two halves (each half is read back as it was written).
  std::array<Mat3, points> err;
  std::array<Vec3, points> logs, rates;
  const Mat3 base = two_axis_ ? Mat3(rm.transpose() * two_axis_->r0) : Mat3(rm.transpose());
  for (int i = 0; i < points; ++i) {
    auto [e, wp] = predict_distal<N>(chi[i], base);
    err[i] = e;
    rates[i] = wp;
  }
  rotation_logs(err, logs);
  Vec3 zlog = Vec3::Zero(), zrate = Vec3::Zero();
  for (int i = 0; i < points; ++i) {
    zlog += wm_[i] * logs[i];
    zrate += wm_[i] * rates[i];
  }
  // S = Σ Wc_i (h_i − ẑ)(h_i − ẑ)ᵀ in the 3 × 3 blocks of its lower half: element (r, c) of a
  // term is (Wc_i·d_r)·d_c.
  Mat3 s_ll = Mat3::Zero(), s_rl = Mat3::Zero(), s_rr = Mat3::Zero();
  for (int i = 0; i < points; ++i) {
    const Vec3 dl = logs[i] - zlog, dr = rates[i] - zrate;
    const Vec3 wl = wc_[i] * dl, wr = wc_[i] * dr;
    for (int c = 0; c < 3; ++c) {
      s_ll.col(c) += wl * dl(c);
      s_rl.col(c) += wr * dl(c);
      s_rr.col(c) += wr * dr(c);
    }
  }
  // χ₀ − x is zero and χ_{1+i} − x = −(χ_{1+N+i} − x) = sᵢ: the cross covariance pairs the
  // two points of each direction. Its transpose Pxzᵀ fills the first N columns of B, z − ẑ
  // the last.
  Eigen::Matrix<double, 6, N + 1, Eigen::RowMajor> b =
      Eigen::Matrix<double, 6, N + 1, Eigen::RowMajor>::Zero();
  for (int i = 0; i < N; ++i) {
    const Vector wdx = wc_[1 + i] * (chi[1 + i] - x0);
    const Vec3 dl = logs[1 + i] - logs[1 + N + i], dr = rates[1 + i] - rates[1 + N + i];
    for (int c = 0; c < 3; ++c) {
      b.row(c).template head<N>() += dl(c) * wdx.transpose();
      b.row(3 + c).template head<N>() += dr(c) * wdx.transpose();
    }
  }
  b.col(N) << -zlog, wm - zrate;
  // S in the lower triangle of L (all the factorisation reads) with the measurement noise, then
  // its Cholesky factor. S is a sum of outer products with positive weights plus the noise, so
  // it is positive definite whenever it has an inverse: a factorisation that fails (a pivot not
  // above zero, or not a number) is S without one.
  Eigen::Matrix<double, 6, 6> l;
  l.template topLeftCorner<3, 3>() = s_ll;
  l.template bottomLeftCorner<3, 3>() = s_rl;
  l.template bottomRightCorner<3, 3>() = s_rr;
  l.diagonal() += Meas(4e-6, 4e-6, 4e-6, 1e-4, 1e-4, 1e-4);
  if (!korvel::cholesky(l)) return;
  // With S = L·Lᵀ and [W | u] = L⁻¹·[Pxzᵀ | z − ẑ]: K = Pxz·S⁻¹ gives K·(z − ẑ) = Wᵀ·u and
  // K·S·Kᵀ = Wᵀ·W.
  korvel::forward_substitute(l, b);
  const auto w = b.template leftCols<N>();
  const Vector x = x0 + w.transpose() * b.col(N);
  Matrix sigma = sigma0 - w.transpose() * w;
  sigma = symmetrized(sigma);
  // A W that is not finite shows in Σ: the diagonal of Wᵀ·W sums the squares of W's columns.
  if (!all_finite(x) || !all_finite(sigma)) return;
  state = x;
  covariance = sigma;
}

void JointKf::anchor(std::span<const double> q) {
  if (!mount_ || !chain_ || !finger_attitude_ready_) return;
  const std::size_t m = chain_->movable_count;
  if (q.size() < m) return;
  Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 5, 1> qv(static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < m; ++i) {
    if (!std::isfinite(q[i])) return;
    qv(static_cast<Eigen::Index>(i)) = q[i];
  }
  const Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 3, 1> theta = p_ * qv;

  const KfMatrix s = sigma_.topLeftCorner(n_, n_) + 2.5e-5 * KfMatrix::Identity(n_, n_);
  if (auto s_inv = checked_inverse(s)) {
    const KfMatrix k = sigma_.leftCols(n_) * *s_inv;
    const KfVector x = x_ + k * (theta - x_.head(n_));
    KfMatrix sigma = sigma_ - k * sigma_.topRows(n_);
    sigma = symmetrized(sigma);
    if (k.allFinite() && x.allFinite() && sigma.allFinite()) {
      x_ = x;
      sigma_ = sigma;
    }
  }

  Mat3 w;
  if (is_thumb_ && chain_->tx && r_rx_imu_ && coil_emf_ && emf_confidence_ >= kEmfConfidenceMin) {
    w = chain_->tx->rotation * *coil_emf_ * *r_rx_imu_;
  } else if (two_axis_) {
    w = two_axis_->r0 * axis_rotation(two_axis_->a_abd, theta(0)) *
        axis_rotation(two_axis_->a_flex, theta(1)) * *mount_;
  } else {
    w = distal_rotation(*chain_, std::span<const double>(qv.data(), m)) * *mount_;
  }
  wrist_alignment_ = w * relative_orientation().transpose();
  anchored_ = true;
}

void JointKf::update_emf(const std::array<double, 4>& xyzw, double confidence) {
  const bool quat_finite =
      std::all_of(xyzw.begin(), xyzw.end(), [](double v) { return std::isfinite(v); });
  if (!quat_finite || !std::isfinite(confidence)) return;
  const Mat3 coil = xyzw_rotation(xyzw);
  coil_emf_ = coil;
  emf_confidence_ = confidence;
  if (!b_palm_planted_ || !r_rx_imu_ || !(confidence >= kEmfConfidenceMin) ||
      !finger_attitude_ready_ || !palm_attitude_ready_ || finger_gyro_norm_ > kStillGyroLimit ||
      palm_gyro_.norm() > kStillGyroLimit) {
    return;
  }
  const Mat3 target = palm_attitude_.rotation() * b_palm_planted_->transpose() * coil * *r_rx_imu_ *
                      finger_attitude_.rotation().transpose();
  if (yaw_aligned_) {
    yaw_alignment_ = rotation_exp(kYawBlend * rotation_log(target * yaw_alignment_.transpose())) *
                     yaw_alignment_;
    return;
  }
  const Mat3 r_old = relative_orientation();
  yaw_alignment_ = target;
  yaw_aligned_ = true;
  const Mat3 r_new = relative_orientation();
  if (wrist_alignment_) wrist_alignment_ = *wrist_alignment_ * r_old * r_new.transpose();
  blend_reference_ = r_new * r_old.transpose() * blend_reference_;
}

void JointKf::start_blend(double threshold, double target) {
  blend_active_ = true;
  blend_progress_ = 0;
  blend_accumulated_ = 0;
  blend_threshold_ = threshold;
  blend_target_ = target > 1e-6 ? target : 1e-6;
  blend_reference_ = relative_orientation();
}

void JointKf::advance_blend(double amount, double scale) {
  if (!blend_active_ || !std::isfinite(amount) || !(amount > 0)) return;
  blend_progress_ = std::min(blend_progress_ + amount / std::max(scale, 0.001), 1.0);
  if (blend_progress_ >= 1) blend_active_ = false;
  blend_accumulated_ = blend_progress_ * blend_target_;
}

std::array<double, 5> JointKf::joint_angles() const {
  std::array<double, 5> out{};
  const Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 5, 1> q = c_ * x_.head(n_);
  for (Eigen::Index i = 0; i < q.size(); ++i) out[static_cast<std::size_t>(i)] = q(i);
  return out;
}

std::optional<std::pair<Mat3, Vec3>> JointKf::coast_pose() const {
  if (!chain_ || !chain_->tx) return std::nullopt;
  const auto q = joint_angles();
  return coil_pose_at(*chain_, std::span<const double>(q.data(), chain_->movable_count));
}

void JointKf::reset() {
  JointKf fresh(dt_, is_thumb_);
  fresh.chain_ = std::move(chain_);
  fresh.two_axis_ = two_axis_;
  fresh.r_rx_imu_ = r_rx_imu_;
  fresh.r_dh_imu_ = r_dh_imu_;
  fresh.b_palm_planted_ = b_palm_planted_;
  fresh.refresh_mount();
  *this = std::move(fresh);
}

}  // namespace ovix::sdk::algorithms
