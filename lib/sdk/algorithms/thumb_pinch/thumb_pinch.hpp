#pragma once

// The thumb pinch of the IMU-mount calibration: `PinchDetector` counts the wearer's pinches
// while the step records, and `solve_thumb_pinch` refines the thumb's `imu_mount.thumb.r_dh_imu`
// so that the thumb tip, propagated from the thumb IMU alone, meets the pinched fingertips.
// Fingers 0 to 4 are thumb to pinky; joint angles of a frame are a 5 × 5 array (row f finger f);
// rotations in the input are nine row-major values; millimetres for gaps.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sdk/algorithms/joint_kf/joint_kf.hpp"

namespace ovix::sdk::algorithms {

using PinchAngles = std::array<std::array<double, 5>, 5>;

class PinchDetector {
 public:
  /// The detector with the five chains of `urdf`, or the first chain error.
  static Result<PinchDetector, std::string> create(std::string_view urdf);

  /// A thumb or palm IMU angular rate (rad/s): turning at 0.3 rad/s or more cancels a pinch
  /// being timed.
  void on_imu(const Vec3& rate);
  /// One EMF/QP frame: (counted, finger 0-3) when a pinch was counted, else (false, state).
  std::pair<bool, unsigned> update(double time, double confidence, const PinchAngles& angles);

  std::uint8_t state() const { return state_; }  ///< 0 holding, 1 counted, 2 idle
  const std::array<std::uint32_t, 4>& counts() const { return counts_; }

 private:
  explicit PinchDetector(std::array<FingerChain, 5> chains) : chains_(std::move(chains)) {}
  std::array<FingerChain, 5> chains_;
  unsigned held_ = 1;
  double start_ = 0;
  std::uint8_t state_ = 2;
  std::array<std::uint32_t, 4> counts_{};
};

struct PinchFrame {
  enum class Kind : std::uint8_t { ThumbImu = 0, PalmImu = 1, EmfQp = 2 };
  Kind kind = Kind::EmfQp;
  Vec3 accel = Vec3::Zero();                     ///< IMU samples: m/s²
  Vec3 gyro = Vec3::Zero();                      ///< IMU samples: rad/s
  double time = 0;                               ///< EmfQp: seconds
  double confidence = 0;                         ///< EmfQp: thumb EMF confidence
  PinchAngles angles{};                          ///< EmfQp: the hand solver's joint angles
  std::array<double, 4> quaternion{0, 0, 0, 1};  ///< EmfQp: thumb coil orientation (x, y, z, w)
};

struct ThumbPinchInput {
  std::optional<std::array<double, 9>> b_palm_planted;
  std::span<const PinchFrame> frames;
  std::string_view hand_model;
  double dt = 0.002;
  std::array<double, 9> r_rx_imu{};
  std::array<double, 9> r_dh_imu{};
  bool is_right = false;
};

struct PinchWindowReport {
  double start_s = 0;
  std::uint64_t n = 0;
  double init_mm = 0;
  double best_mm = 0;
};

struct ThumbPinchResult {
  std::vector<PinchWindowReport> windows;
  Mat3 r_dh_imu = Mat3::Identity();
  double delta_deg = 0;
  double init_mm = 0;
  double best_mm = 0;
  unsigned iterations = 0;
  double duration_s = 0;
  double pinch_frac = 0;
};

/// The solved thumb mount, or one of the solver's error texts.
Result<ThumbPinchResult, std::string> solve_thumb_pinch(const ThumbPinchInput& input);

}  // namespace ovix::sdk::algorithms
