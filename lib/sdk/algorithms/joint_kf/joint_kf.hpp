#pragma once

// `JointKf`: the joint Kalman filter of one finger of a glove. It estimates n finger parameters
// θ (thumb: rotation, abduction, flexion; other fingers: abduction, flexion) and their rates;
// the joint angles are q = C·θ. While the EMF-based (QP) solution is trusted the filter follows
// it (`anchor`) and the IMUs only propagate; otherwise an unscented update uses the finger IMU's
// orientation relative to the palm IMU, carried through the IMU mount, as its measurement.
// Quaternions inside are (w, x, y, z); those passed in from messages are (x, y, z, w). The filter
// has no lock of its own: its owner serializes every call. No call fails or logs; invalid input
// is ignored, and an update whose gain or result is not finite is discarded, so no NaN ever
// stays in the state.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sdk/algorithms/joint_kf/finger_chain.hpp"

namespace ovix::sdk::algorithms {

/// Up to 6 × 6 without heap storage.
using KfMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 6, 6>;
using KfVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 6, 1>;

/// Gyro-and-gravity attitude filter of one IMU. `q` maps sensor coordinates into a reference
/// frame whose z axis points up.
struct AttitudeFilter {
  std::optional<Vec3> prev_gyro;
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
  Vec3 bias = Vec3::Zero();
  double still_time = 0;

  /// Tilts `q` so that the measured acceleration `a` points up (first sample only).
  void initialize(const Vec3& a);
  /// One sample: raw angular velocity (rad/s), acceleration (m/s²), time step (s).
  void update(const Vec3& omega, const Vec3& a, double dt);
  /// The rotation of `q` (sensor → reference).
  Mat3 rotation() const;
};

class JointKf {
 public:
  /// `dt` is the IMU step (0.002 s in the system).
  JointKf(double dt, bool is_thumb);

  void set_chain(FingerChain chain);
  /// Nine row-major values of finger IMU → receiver coil.
  void set_r_rx_imu(std::span<const double, 9> m);
  /// Nine row-major values of finger IMU → distal frame.
  void set_r_dh_imu(std::span<const double, 9> m);
  /// Nine row-major values of palm IMU → transmitter.
  void set_b_palm_planted(std::span<const double, 9> m);

  void step_palm_imu(const Vec3& accel, const Vec3& gyro);
  void step_finger_imu(const Vec3& accel, const Vec3& gyro);
  /// The finger's QP joint angles (at least as many as the chain's movable joints).
  void anchor(std::span<const double> q);
  /// The receiver coil's orientation in the transmitter frame (x, y, z, w) and its confidence.
  void update_emf(const std::array<double, 4>& xyzw, double confidence);
  void start_blend(double threshold, double target);
  void advance_blend(double amount, double scale);

  /// C·θ, padded with zeros to five.
  std::array<double, 5> joint_angles() const;
  /// (transmitter ← coil rotation, coil position) at the current angles, when the chain has its
  /// transmitter transform.
  std::optional<std::pair<Mat3, Vec3>> coast_pose() const;
  /// The finger IMU's orientation in the palm attitude's reference frame.
  Mat3 relative_orientation() const;
  /// Restarts the estimation, keeping the chain and the three mounting rotations.
  void reset();

  bool anchored() const { return anchored_; }
  bool has_mount() const { return mount_.has_value(); }
  bool has_chain() const { return chain_.has_value(); }
  bool has_two_axis() const { return two_axis_.has_value(); }
  bool yaw_aligned() const { return yaw_aligned_; }
  double blend_progress() const { return blend_progress_; }
  bool blend_active() const { return blend_active_; }
  std::uint64_t sample_count() const { return sample_count_; }
  bool trusted = false;  ///< written by the hand joint angles handler on every EMF frame

  const KfVector& state() const { return x_; }
  const KfMatrix& covariance() const { return sigma_; }
  const KfMatrix& process_noise() const { return q_; }
  /// C (5 × n for the thumb, 4 × n for a finger).
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 5, 3>& coupling() const {
    return c_;
  }
  /// P (n × 5 or n × 4): θ = P·q.
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 3, 5>& projection() const {
    return p_;
  }
  const std::optional<Mat3>& mount() const { return mount_; }
  const std::optional<Mat3>& wrist_alignment() const { return wrist_alignment_; }
  const Mat3& yaw_alignment() const { return yaw_alignment_; }
  const AttitudeFilter& finger_attitude() const { return finger_attitude_; }
  const AttitudeFilter& palm_attitude() const { return palm_attitude_; }

 private:
  struct TwoAxis {
    Mat3 r0;
    Vec3 a_flex;
    Vec3 a_abd;
  };
  void refresh_mount();
  // The prediction of an N-value state and, when the filter coasts on the IMU, its update by
  // the finger's relative orientation `rf` and angular velocity `gyro`.
  template <int N>
  void predict_and_update(const Mat3& rf, const Vec3& gyro);
  // The constant-velocity prediction of a state and its covariance over one step.
  template <int N>
  void predict(Eigen::Matrix<double, N, 1>& x, Eigen::Matrix<double, N, N>& sigma) const;
  // base · (predicted distal rotation) and the predicted angular velocity of a sigma point of
  // an N-value state.
  template <int N>
  std::pair<Mat3, Vec3> predict_distal(const Eigen::Matrix<double, N, 1>& chi,
                                       const Mat3& base) const;
  // The unscented update of an N-value state and its covariance, just predicted, by the
  // measured distal rotation `rm` and angular velocity `wm`; both are left as they are when
  // the innovation covariance has no inverse or a result is not finite.
  template <int N>
  void unscented_update(Eigen::Matrix<double, N, 1>& x, Eigen::Matrix<double, N, N>& sigma,
                        const Mat3& rm, const Vec3& wm) const;

  double dt_;
  bool is_thumb_;
  int n_;
  int dim_;
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 5, 3> c_;
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 3, 5> p_;
  // The non-zero weights of C, row by row: joint ← weight · parameter.
  struct CouplingTerm {
    std::size_t joint = 0;
    int parameter = 0;
    double weight = 0;
  };
  std::array<CouplingTerm, 15> coupling_terms_{};
  std::size_t coupling_term_count_ = 0;
  KfMatrix q_, sigma_;
  KfVector x_;
  std::array<double, 13> wm_{}, wc_{};
  std::optional<FingerChain> chain_;
  std::optional<TwoAxis> two_axis_;
  std::optional<Mat3> r_rx_imu_, r_dh_imu_, mount_, coil_emf_, b_palm_planted_, wrist_alignment_;
  double emf_confidence_ = 0;
  AttitudeFilter finger_attitude_, palm_attitude_;
  Mat3 yaw_alignment_ = Mat3::Identity();
  Vec3 palm_gyro_ = Vec3::Zero();
  double finger_gyro_norm_ = 0;
  std::uint64_t sample_count_ = 0;
  double blend_progress_ = 1.0, blend_accumulated_ = 0.0, blend_threshold_ = 0.0,
         blend_target_ = 1.0;
  Mat3 blend_reference_ = Mat3::Identity();
  bool blend_active_ = false;
  bool finger_attitude_ready_ = false, palm_attitude_ready_ = false, yaw_aligned_ = false,
       anchored_ = false;
};

/// The rotation of nine row-major values.
Mat3 row_major_matrix(std::span<const double, 9> m);
/// The nine row-major values of a matrix.
std::array<double, 9> row_major_values(const Mat3& m);
/// The filter mount of a stored `r_dh_imu` value M: S·K·M with K rows (0, 0, −1), (0, −1, 0),
/// (−1, 0, 0) and S = diag(−1, 1, −1) on the right hand (the identity on the left).
Mat3 dh_mount_of(const Mat3& stored, bool is_right);
/// The rotation of a quaternion (x, y, z, w) after dividing it by max(|q|, 1e-12).
Mat3 xyzw_rotation(const std::array<double, 4>& q);
/// The rotation by |v| about v/|v| (identity for v = 0).
Mat3 rotation_exp(const Vec3& v);

}  // namespace ovix::sdk::algorithms
