#pragma once

// Test support: a still right hand pinching thumb to index, recorded as the thumb-pinch step
// records it (EMF/QP frames at 100 Hz, thumb and palm IMU samples at 800 Hz), with the thumb's
// IMU mounted as the built-in hand model's coil path says. Header-only.

#include <Eigen/Geometry>
#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sdk/algorithms/joint_kf/joint_kf.hpp"
#include "sdk/algorithms/thumb_pinch/thumb_pinch.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"

namespace ovix::test {

inline const std::string& pinch_hand_urdf() {
  return sdk::glove::builtin_hand_urdf(sdk::HandSide::Right);
}

/// A pinch pose: the index bent, the thumb's joint angles C·θ with θ found by damped Gauss-Newton
/// from a pose near the pinch; `open` turns the thumb flexion back by that much (radians).
struct PinchPose {
  sdk::algorithms::PinchAngles angles{};
  double gap_mm = 0;
};
inline PinchPose pinch_pose(double open = 0) {
  using namespace sdk::algorithms;
  const FingerChain thumb = FingerChain::from_urdf(pinch_hand_urdf(), "thumb").value();
  const FingerChain index = FingerChain::from_urdf(pinch_hand_urdf(), "index").value();
  const JointKf kf(0.002, true);
  const Eigen::Matrix<double, 5, 3> c = kf.coupling();
  PinchPose p;
  p.angles[1] = {0.9, 0.0, 0.9, 0.63, 0};
  const Vec3 target = tip_and_jacobian(index, std::span<const double>(p.angles[1].data(), 4)).first;
  Vec3 theta(-0.25, 0.25, 1.25);
  for (int it = 0; it < 50; ++it) {
    const Eigen::Matrix<double, 5, 1> q = c * theta;
    auto [tip, jac] = tip_and_jacobian(thumb, std::span<const double>(q.data(), 5));
    const Eigen::Matrix3d j = jac * c;
    theta +=
        (j.transpose() * j + 1e-9 * Mat3::Identity()).ldlt().solve(j.transpose() * (target - tip));
  }
  theta.z() -= open;
  const Eigen::Matrix<double, 5, 1> q = c * theta;
  for (int j = 0; j < 5; ++j) p.angles[0][static_cast<std::size_t>(j)] = q(j);
  const Vec3 thumb_tip = tip_and_jacobian(thumb, std::span<const double>(q.data(), 5)).first;
  p.gap_mm = (thumb_tip - target).norm() * 1000;
  return p;
}

/// `emf_frames` EMF/QP frames of a hand held at `angles` from 10 s on, each after eight thumb
/// and eight palm IMU samples; the thumb coil seen through `r_rx`.
struct PinchRecording {
  std::vector<sdk::algorithms::PinchFrame> frames;
  sdk::algorithms::Mat3 r_rx =
      Eigen::AngleAxisd(0.6, sdk::algorithms::Vec3(1, -2, 0.5).normalized()).toRotationMatrix();
  sdk::algorithms::Mat3 truth;  ///< the stored r_dh_imu that reproduces the hand model's mount
};
inline PinchRecording pinch_recording(std::size_t emf_frames,
                                      const sdk::algorithms::PinchAngles& angles,
                                      const std::function<double(double)>& confidence) {
  using namespace sdk::algorithms;
  PinchRecording rec;
  const FingerChain thumb = FingerChain::from_urdf(pinch_hand_urdf(), "thumb").value();
  const auto [coil, pos] = coil_pose_at(thumb, std::span<const double>(angles[0].data(), 5));
  (void)pos;
  const Eigen::Quaterniond q(coil);
  // mount = S·K·X = coil_rotation · r_rx, S and K symmetric and their own inverses.
  rec.truth = dh_mount_of(Mat3::Identity(), true).transpose() * thumb.coil_rotation * rec.r_rx;
  for (std::size_t m = 0; m < emf_frames; ++m) {
    for (int i = 0; i < 8; ++i) {
      for (auto kind : {PinchFrame::Kind::ThumbImu, PinchFrame::Kind::PalmImu}) {
        PinchFrame imu;
        imu.kind = kind;
        imu.accel = Vec3(0.3, 0.2, 9.79);
        rec.frames.push_back(imu);
      }
    }
    PinchFrame f;
    f.kind = PinchFrame::Kind::EmfQp;
    f.time = 10.0 + 0.01 * double(m);
    f.confidence = confidence(0.01 * double(m));
    f.angles = angles;
    f.quaternion = {q.x(), q.y(), q.z(), q.w()};
    rec.frames.push_back(f);
  }
  return rec;
}

/// The solver's input for `rec` starting from the stored mount `start`.
inline sdk::algorithms::ThumbPinchInput pinch_input(const PinchRecording& rec,
                                                    const sdk::algorithms::Mat3& start) {
  sdk::algorithms::ThumbPinchInput in;
  in.frames = rec.frames;
  in.hand_model = pinch_hand_urdf();
  in.r_rx_imu = sdk::algorithms::row_major_values(rec.r_rx);
  in.r_dh_imu = sdk::algorithms::row_major_values(start);
  in.is_right = true;
  return in;
}

}  // namespace ovix::test
