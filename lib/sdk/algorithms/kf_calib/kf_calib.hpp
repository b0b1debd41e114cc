#pragma once

// The pure computations of the glove's IMU-mount calibration (module `kf_calib`, log target
// `ovix_sdk::algorithms::kf_calib`): the shared sample and error types, the numeric routines, the
// motion segmentation of one gyro stream, its progress summary, the finger-axes solve
// (`r_dh_imu`) and the identification of rotations from EMF and IMU angular velocities
// (`r_rx_imu`, `b_palm_planted`). Rotations written A <- B map B vectors into A; 64-bit floats;
// seconds, rad/s, degrees where a name ends in `_deg`. Samples holding a non-finite value are
// dropped before a solve.

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ovix::sdk::algorithms {

inline constexpr std::string_view kKfCalibTarget = "ovix_sdk::algorithms::kf_calib";

/// Degrees per radian, as the solvers' reports use it.
inline constexpr double kCalibDegreesPerRadian = 57.29577951308232;

/// One IMU reading: time (any origin), angular velocity in the IMU frame, acceleration (only
/// its direction is used).
struct ImuSample {
  double t = 0;
  Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
  Eigen::Vector3d accel = Eigen::Vector3d::Zero();
};

/// One EMF orientation of one coil: unit quaternion (x, y, z, w) in the transmitter frame, the
/// time on the IMU's clock, the pose confidence.
struct EmfRotationSample {
  std::array<double, 4> orientation{0, 0, 0, 1};
  double t = 0;
  double confidence = 0;
};

struct ImuMountError {
  enum class Kind { Message, TooFewPairs, AxisSpread, EmptyInput };
  Kind kind = Kind::Message;
  std::string text;  ///< the message, the pair text or the stream name
  std::size_t need = 0;
  std::size_t got = 0;
  double ratio = 0;  ///< AxisSpread

  static ImuMountError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static ImuMountError too_few_pairs(std::string text, std::size_t need, std::size_t got) {
    return {Kind::TooFewPairs, std::move(text), need, got};
  }
  static ImuMountError axis_spread(double ratio) { return {Kind::AxisSpread, {}, 0, 0, ratio}; }
  static ImuMountError empty_input(std::string stream) {
    return {Kind::EmptyInput, std::move(stream)};
  }
  /// The display text ("identification failed: ...", "failed: empty input stream: imu").
  std::string display() const;
};

struct MotionPhase {
  std::size_t start = 0;  ///< inclusive
  std::size_t end = 0;    ///< exclusive
  double sweep_deg = 0;
};

struct MotionSegmentation {
  std::vector<Eigen::Vector3d> gyro_unbiased;
  std::vector<double> speed;
  std::vector<bool> rest_mask;
  std::vector<std::pair<std::size_t, std::size_t>> rest_segments;  ///< [start, end)
  std::vector<MotionPhase> phases;
  double dt = 0;
  Eigen::Vector3d gyro_bias = Eigen::Vector3d::Zero();
};

struct MotionProgress {
  std::vector<double> phase_sweeps_deg;
  std::size_t phase_count = 0;
  double swept_deg = 0;
  double trailing_rest_s = 0;
};

struct AxisFit {
  Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
  double coherence = 0;
  double cone_p90_deg = 90;
};

struct FingerMount {
  Eigen::Matrix3d r_dh_imu = Eigen::Matrix3d::Identity();  ///< bone frame <- IMU
  double swept_flex_deg = 0;
  double swept_abd_deg = 0;
  double cone_flex_p90_deg = 0;
  double cone_abd_p90_deg = 0;
  double sep_deg = 0;
  double grav_y = 0;
  double stray_max_deg = 0;
  bool grav_flip = false;
  bool grav_weak = false;
};

struct RotationFit {
  std::vector<std::size_t> kept;
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();  ///< EMF side <- IMU
  Eigen::Vector3d sigma = Eigen::Vector3d::Zero();         ///< descending
};

struct DirectRxMount {
  Eigen::Matrix3d r_rx_imu = Eigen::Matrix3d::Identity();  ///< EMF sensor <- IMU
  std::size_t n = 0;
  std::size_t n_kept = 0;
  double sig21 = 0;
  double res_p50_deg = 0;
  double res_p90_deg = 0;
  bool collapsed_fallback = false;
};

struct PalmPlantedMount {
  std::vector<std::size_t> used_per_finger;
  Eigen::Matrix3d b_palm_planted = Eigen::Matrix3d::Identity();  ///< transmitter <- palm IMU
  std::size_t n_pairs = 0;
  std::size_t n_kept = 0;
  std::size_t cons_rej = 0;
  double sig21 = 0;
  double sig31 = 0;
  double res_p50_deg = 0;
  double res_p90_deg = 0;
  double swept_deg = 0;
};

// --- numeric routines ---

/// Middle value (mean of the two middle ones for an even count); NaN when empty.
double median(std::span<const double> values);
/// Linear interpolation between the sorted values at p (n - 1) / 100; NaN when empty.
double percentile(std::span<const double> values, double p);
/// Window sums ending at i + floor((w - 1) / 2), always divided by w.
std::vector<double> moving_average(std::span<const double> values, std::size_t w);
/// The first index whose |value| exceeds `threshold`, else the index of the largest |value|.
std::size_t first_significant(std::span<const double> series, double threshold);
/// Rodrigues' rotation about the normalised `axis` (right-handed).
Eigen::Matrix3d axis_angle_matrix(const Eigen::Vector3d& axis, double angle);
/// The rotation vector of the IMU-mount solvers (divides by sin θ: not finite near π).
Eigen::Vector3d mount_rotation_log(const Eigen::Matrix3d& r);
/// The rotation of a quaternion (x, y, z, w), normalised first.
Eigen::Matrix3d quaternion_to_matrix(double x, double y, double z, double w);

// --- list rules ---

/// Each value minus `reference`.
std::vector<double> minus_reference(std::span<const double> values, double reference);
/// Each value below 0.12 (rad/s) gives true.
std::vector<bool> rest_mask(std::span<const double> speeds);

// --- motion ---

/// Segments one gyro stream (times and vectors of equal length n >= 2). Fails with "IMU sample
/// times do not increase" when the median time step is not above 0.
Result<MotionSegmentation, ImuMountError> segment_motion(std::span<const double> t,
                                                         std::span<const Eigen::Vector3d> gyro);
/// The progress figures of a recording; empty for one sample or none (or unusable times).
MotionProgress summarize_motion(std::span<const ImuSample> samples);
/// The weighted principal axis of unit vectors, signed towards their majority.
AxisFit fit_axis(std::span<const Eigen::Vector3d> vectors, std::span<const double> weights);
/// The finger's `r_dh_imu` from rest, flexion sweep, rest, abduction sweep (toward the thumb
/// first), rest. `grav_up_sign` is ±1, `rho` in [0, 1] (the caller checks both).
Result<FingerMount, ImuMountError> solve_finger_mount(std::span<const ImuSample> samples,
                                                      double grav_up_sign, double rho);

// --- rotation identification ---

/// The rotation maximising Σ w a·(R b) for H = Σ w a bᵀ, and the sorted singular values.
std::pair<Eigen::Matrix3d, Eigen::Vector3d> kabsch_rotation(const Eigen::Matrix3d& h);
/// Up to four Kabsch fits, each keeping the pairs at or under the 75th residual percentile.
RotationFit robust_rotation_fit(std::span<const Eigen::Vector3d> a, std::span<const double> w,
                                std::span<const Eigen::Vector3d> b);
/// The finger's `r_rx_imu` from its EMF orientations and its IMU.
Result<DirectRxMount, ImuMountError> solve_direct_rx(std::span<const EmfRotationSample> emf,
                                                     std::span<const ImuSample> imu);
/// `b_palm_planted` from per-finger EMF streams of one frame sequence and the palm IMU.
Result<PalmPlantedMount, ImuMountError> solve_palm_planted(
    std::span<const std::vector<EmfRotationSample>> fingers, std::span<const ImuSample> palm);

}  // namespace ovix::sdk::algorithms
